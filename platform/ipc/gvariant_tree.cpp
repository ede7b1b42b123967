// SPDX-License-Identifier: ISC
#include "platform/ipc/gvariant_tree.hpp"

#include <algorithm>
#include <cstring>

namespace tonewhirl {
namespace {

using Node = GVariantReader::Node;
using Kind = DecodingError::Kind;

// Carries keyed messages into and out of GVariant trees. On the way out, each value is boxed in a
// variant and added to a dictionary builder, and a nested container is built by a writer of its
// own whose finished tree joins the parent. On the way in, the constructor unboxes and sorts the
// entries, so that each read is a binary search followed by an exact type check. Failed checks
// throw DecodingError with the path to the container. Both the checks and the error texts draw on
// one table indexed by Node, so the enum and the table must keep the same order.
struct NodeInfo {
  const char* typeString;
  const char* noun;  // for error texts
};

// Indexed by Node.
constexpr NodeInfo kNodes[] = {
    {"a{sv}", "a keyed container"},
    {"av", "a list"},
    {"s", "a text"},
    {"b", "a boolean"},
    {"x", "a signed integer"},
    {"t", "an unsigned integer"},
    {"y", "an 8-bit unsigned integer"},
    {"d", "a float"},
    {"ay", "bytes"},
};

const NodeInfo& info(Node node) { return kNodes[static_cast<std::size_t>(node)]; }

bool hasType(GVariant* value, const char* typeString) {
  return std::strcmp(g_variant_get_type_string(value), typeString) == 0;
}

bool isKind(GVariant* value, Node node) { return hasType(value, info(node).typeString); }

// Only an empty maybe counts as null. An mv that holds a value is reported as a type mismatch
// instead.
bool isNull(GVariant* value) { return hasType(value, "mv") && g_variant_n_children(value) == 0; }

// Types outside the table are named by their type string: a 32-bit integer gives "a value of type
// 'i'".
std::string describe(GVariant* value) {
  if (isNull(value)) return "null";
  const char* type = g_variant_get_type_string(value);
  for (const NodeInfo& node : kNodes) {
    if (std::strcmp(type, node.typeString) == 0) return node.noun;
  }
  return std::string("a value of type '") + type + "'";
}

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

std::string place(const std::string& path) { return path.empty() ? "the top level" : path; }

// A floating s. GVariant refuses invalid UTF-8, and encoding must not fail,
// so bad sequences become U+FFFD.
GVariant* newText(std::string_view text) {
  // The check by length also fails on an embedded NUL, which would otherwise cut the text short.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  }
  // A string_view need not end in NUL, so the copy adds one. It comes from g_malloc because the
  // variant takes the block over and releases it with g_free.
  auto* copy = static_cast<char*>(g_malloc(text.size() + 1));
  *std::copy(text.begin(), text.end(), copy) = '\0';
  return g_variant_new_take_string(copy);
}

std::string textOf(GVariant* value) {
  gsize length = 0;
  const char* text = g_variant_get_string(value, &length);
  return std::string(text, length);
}

std::vector<std::uint8_t> bytesOf(GVariant* value) {
  gsize length = 0;
  // The pointer refers to memory of the variant, hence the copy. An empty array may give a null
  // pointer with length 0, which makes an empty vector.
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &length, 1));
  return std::vector<std::uint8_t>(data, data + length);
}

// Turns the nullptr that optional() returns for a missing or null value into nullopt, without
// calling convert.
template <class Convert>
auto optionalOf(GVariant* value, Convert convert) -> std::optional<decltype(convert(value))> {
  if (value == nullptr) return std::nullopt;
  return convert(value);
}

// A floating value is taken over by the new variant. The overload below is for a value with an
// owner: the variant adds its own reference and the handle still drops the first.
GVariant* boxed(GVariant* value) { return g_variant_new_variant(value); }
GVariant* boxed(const VariantPtr& value) { return g_variant_new_variant(value.get()); }

// A floating av holding element(i) for every i below count.
template <class Element>
GVariant* newList(std::size_t count, Element element) {
  // The type is spelled out so that an empty list can be ended too; with no elements there would
  // be nothing to infer it from.
  BuilderPtr list(g_variant_builder_new(G_VARIANT_TYPE("av")));
  for (std::size_t i = 0; i < count; ++i) g_variant_builder_add_value(list.get(), boxed(element(i)));
  return g_variant_builder_end(list.get());
}

}  // namespace

GVariantWriter::GVariantWriter() : builder_(g_variant_builder_new(G_VARIANT_TYPE_VARDICT)) {}

// The builder ends in a floating value. Sinking it gives the handle a reference of its own to
// release.
VariantPtr GVariantWriter::finish() { return VariantPtr(g_variant_ref_sink(g_variant_builder_end(builder_.get()))); }

void GVariantWriter::add(std::string_view key, GVariant* value) {
  // The builder does not refuse a repeated key, so each key must be written once; GVariantReader
  // rejects a container that holds one twice.
  g_variant_builder_add_value(builder_.get(), g_variant_new_dict_entry(newText(key), boxed(value)));
}

void GVariantWriter::writeText(std::string_view key, std::string_view value) { add(key, newText(value)); }

void GVariantWriter::writeBool(std::string_view key, bool value) { add(key, g_variant_new_boolean(value)); }

void GVariantWriter::writeInt(std::string_view key, std::int64_t value) { add(key, g_variant_new_int64(value)); }

void GVariantWriter::writeUInt(std::string_view key, std::uint64_t value) { add(key, g_variant_new_uint64(value)); }

void GVariantWriter::writeFloat(std::string_view key, double value) { add(key, g_variant_new_double(value)); }

void GVariantWriter::writeBytes(std::string_view key, std::span<const std::uint8_t> value) {
  // The bytes are copied into a single ay, so the span need not outlive the call.
  add(key, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
}

void GVariantWriter::writeByteList(std::string_view key, std::span<const std::uint8_t> value) {
  // Unlike writeBytes, each byte becomes a variant of its own: {144, 60} is written as an av of
  // two boxed y values, the form requiredByteList expects.
  add(key, newList(value.size(), [&](std::size_t i) { return g_variant_new_byte(value[i]); }));
}

void GVariantWriter::writeTextList(std::string_view key, const std::vector<std::string>& value) {
  add(key, newList(value.size(), [&](std::size_t i) { return newText(value[i]); }));
}

void GVariantWriter::writeContainer(std::string_view key, const std::function<void(KeyedWriter&)>& fill) {
  GVariantWriter nested;
  fill(nested);
  // The temporary handle lives until add returns, by which time the entry holds its own reference.
  // As fill has run before this, an exception from it leaves the parent without a partial entry.
  add(key, nested.finish().get());
}

void GVariantWriter::writeContainerList(std::string_view key, std::size_t count,
                                        const std::function<void(std::size_t, KeyedWriter&)>& fill) {
  add(key, newList(count, [&](std::size_t i) {
        GVariantWriter element;
        fill(i, element);
        return element.finish();
      }));
}

// Sinking a floating reference makes it ours; otherwise a new one is added. Either way the caller
// may release its own handle once the reader exists.
GVariantReader::GVariantReader(GVariant* container, std::string codingPath)
    : container_(g_variant_ref_sink(container)), path_(std::move(codingPath)) {
  const gsize count = g_variant_n_children(container);
  entries_.reserve(count);
  // Child by child rather than with a format string: reading requests is
  // the hot path of a MIDI stream.
  for (gsize i = 0; i < count; ++i) {
    const VariantPtr entry(g_variant_get_child_value(container, i));
    const VariantPtr key(g_variant_get_child_value(entry.get(), 0));
    const VariantPtr boxedValue(g_variant_get_child_value(entry.get(), 1));
    gsize length = 0;
    const char* text = g_variant_get_string(key.get(), &length);
    // The key handle ends with this iteration, but the view into its text is kept. It relies on
    // container_ holding the data for as long as the entries are used.
    entries_.push_back({std::string_view(text, length), VariantPtr(g_variant_get_variant(boxedValue.get()))});
  }
  // The order serves twice: equal keys become neighbours for the check below, and find can search
  // by halves.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  const auto duplicate = std::adjacent_find(entries_.begin(), entries_.end(),
                                            [](const Entry& a, const Entry& b) { return a.key == b.key; });
  if (duplicate != entries_.end()) {
    throw DecodingError(Kind::dataCorrupted, path_,
                        "Key " + quoted(duplicate->key) + " appears more than once at " + place(path_) + ".");
  }
}

GVariant* GVariantReader::find(std::string_view key) const {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), key,
                                      [](const Entry& entry, std::string_view k) { return entry.key < k; });
  // The search stops at the first key not less than the one wanted, so a missing "level" may land
  // on "offsetSeconds"; hence the comparison. The pointer is borrowed from entries_ and must not
  // be released.
  return found != entries_.end() && found->key == key ? found->value.get() : nullptr;
}

GVariant* GVariantReader::required(std::string_view key, Node kind) const {
  GVariant* value = find(key);
  if (value == nullptr) {
    throw DecodingError(Kind::keyNotFound, path_, "Key " + quoted(key) + " not found at " + place(path_) + ".");
  }
  // A null value is present, so it gets past the missing-key test and fails here as valueNotFound.
  expect(value, kind, {key, std::nullopt});
  return value;
}

GVariant* GVariantReader::optional(std::string_view key, Node kind) const {
  GVariant* value = find(key);
  // Null has to be caught before expect, which would throw for it.
  if (value == nullptr || isNull(value)) return nullptr;
  expect(value, kind, {key, std::nullopt});
  return value;
}

void GVariantReader::expect(GVariant* value, Node kind, Subject subject) const {
  if (isKind(value, kind)) return;
  const std::string what = subject.element
                               ? "element " + std::to_string(*subject.element) + " of " + quoted(subject.key)
                               : quoted(subject.key);
  // Reading a text under "plugin" at start._0 and meeting an x gives: Expected a text for "plugin"
  // at start._0, found a signed integer.
  throw DecodingError(isNull(value) ? Kind::valueNotFound : Kind::typeMismatch, path_,
                      "Expected " + std::string(info(kind).noun) + " for " + what + " at " + place(path_) + ", found " +
                          describe(value) + ".");
}

// Checking and visiting share one pass, so elements before a bad one have already been handed to
// each when the exception leaves. The element handle lasts one iteration; each must copy what it
// keeps or take a reference.
template <class Each>
void GVariantReader::forEachElement(GVariant* list, std::string_view key, Node kind, Each each) const {
  const gsize count = g_variant_n_children(list);
  for (gsize i = 0; i < count; ++i) {
    const VariantPtr boxedElement(g_variant_get_child_value(list, i));
    const VariantPtr element(g_variant_get_variant(boxedElement.get()));
    expect(element.get(), kind, {key, i});
    each(i, element.get());
  }
}

std::string GVariantReader::childPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

std::string GVariantReader::requiredText(std::string_view key) const { return textOf(required(key, Node::text)); }

std::optional<std::string> GVariantReader::optionalText(std::string_view key) const {
  return optionalOf(optional(key, Node::text), textOf);
}

bool GVariantReader::requiredBool(std::string_view key) const {
  // The typed GLib getters demand a value of exactly their type, which required() has established.
  return g_variant_get_boolean(required(key, Node::boolean));
}

std::int64_t GVariantReader::requiredInt(std::string_view key) const {
  return g_variant_get_int64(required(key, Node::signedInteger));
}

std::optional<std::int64_t> GVariantReader::optionalInt(std::string_view key) const {
  return optionalOf(optional(key, Node::signedInteger), g_variant_get_int64);
}

std::uint64_t GVariantReader::requiredUInt(std::string_view key) const {
  return g_variant_get_uint64(required(key, Node::unsignedInteger));
}

double GVariantReader::requiredFloat(std::string_view key) const {
  return g_variant_get_double(required(key, Node::floating));
}

std::optional<double> GVariantReader::optionalFloat(std::string_view key) const {
  return optionalOf(optional(key, Node::floating), g_variant_get_double);
}

std::vector<std::uint8_t> GVariantReader::requiredBytes(std::string_view key) const {
  return bytesOf(required(key, Node::bytes));
}

std::optional<std::vector<std::uint8_t>> GVariantReader::optionalBytes(std::string_view key) const {
  return optionalOf(optional(key, Node::bytes), bytesOf);
}

std::vector<std::uint8_t> GVariantReader::requiredByteList(std::string_view key) const {
  GVariant* list = required(key, Node::list);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(g_variant_n_children(list));
  forEachElement(list, key, Node::byte,
                 [&](std::size_t, GVariant* element) { bytes.push_back(g_variant_get_byte(element)); });
  return bytes;
}

std::optional<std::vector<std::string>> GVariantReader::optionalTextList(std::string_view key) const {
  GVariant* list = optional(key, Node::list);
  // An absent list gives nullopt, while a present but empty one gives an empty vector.
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(g_variant_n_children(list));
  forEachElement(list, key, Node::text, [&](std::size_t, GVariant* element) { texts.push_back(textOf(element)); });
  return texts;
}

void GVariantReader::requiredContainer(std::string_view key,
                                       const std::function<void(const KeyedReader&)>& read) const {
  // The nested reader is a temporary: read must not keep the reference it is given.
  read(GVariantReader(required(key, Node::container), childPath(key)));
}

void GVariantReader::requiredContainerList(std::string_view key,
                                           const std::function<void(std::size_t, const KeyedReader&)>& read) const {
  // Built once for all elements: key "_0" at midi gives "midi._0.", and element 2 then reports its
  // errors at midi._0.2.
  const std::string listPath = childPath(key) + ".";
  forEachElement(required(key, Node::list), key, Node::container, [&](std::size_t i, GVariant* element) {
    read(i, GVariantReader(element, listPath + std::to_string(i)));
  });
}

// The result follows the sorted order of the entries, not the order of names, and names without an
// entry are left out.
std::vector<std::string> GVariantReader::keysAmong(std::span<const char* const> names) const {
  std::vector<std::string> keys;
  for (const Entry& entry : entries_) {
    if (std::any_of(names.begin(), names.end(), [&](const char* name) { return entry.key == name; })) {
      keys.emplace_back(entry.key);
    }
  }
  return keys;
}

}  // namespace tonewhirl
