// SPDX-License-Identifier: ISC
#include "platform/archive/gvariant_state_archiver.hpp"

#include <string_view>

#include "platform/glib/variant_handles.hpp"

namespace tonewhirl {
namespace {

// Thrown from any depth of the value tree, for a key or a text, and passes out through archive(),
// so nothing is saved in part.
struct UnarchivableText : std::runtime_error {
  UnarchivableText() : std::runtime_error("The sound holds text that isn't valid UTF-8, so it can't be saved.") {}
};

// Declared ahead because containers and values recurse into each other: the two builders below
// call this for each child, and it calls them for nested containers.
GVariant* toVariant(const StateValue& value);

GVariant* dictionaryVariant(const StateDictionary& dictionary) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  try {
    for (const auto& [key, value] : dictionary) {
      // Given an explicit length, the check also refuses a NUL inside the key, so c_str() below
      // carries all of it. A three-byte key of a, NUL, b is refused, not saved as "a".
      if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) throw UnarchivableText();
      // The child is built before the entry is added, so a throw from a nested value leaves the
      // builder with whole entries only. The builder takes over the child's floating reference.
      g_variant_builder_add(&builder, "{sv}", key.c_str(), toVariant(value));
    }
  } catch (...) {
    // The builder owns the children added so far; without this, a throw would leak them.
    g_variant_builder_clear(&builder);
    throw;
  }
  return g_variant_builder_end(&builder);
}

GVariant* arrayVariant(const StateArray& array) {
  GVariantBuilder builder;
  // Each element is boxed in its own v, so one array can mix kinds, and the fixed type lets an
  // empty array be built too.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
  try {
    for (const StateValue& element : array) g_variant_builder_add(&builder, "v", toVariant(element));
  } catch (...) {
    g_variant_builder_clear(&builder);
    throw;
  }
  return g_variant_builder_end(&builder);
}

// A floating reference.
GVariant* toVariant(const StateValue& value) {
  struct Visit {
    GVariant* operator()(bool b) const { return g_variant_new_boolean(b); }
    GVariant* operator()(std::int64_t i) const { return g_variant_new_int64(i); }
    GVariant* operator()(double d) const { return g_variant_new_double(d); }
    GVariant* operator()(const std::string& text) const {
      // A NUL inside would cut the text short.
      if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) throw UnarchivableText();
      return g_variant_new_string(text.c_str());
    }
    GVariant* operator()(const StateData& data) const {
      // Copies the bytes, so the variant doesn't depend on the StateData afterwards.
      return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    }
    GVariant* operator()(const StateArray& array) const { return arrayVariant(array); }
    GVariant* operator()(const StateDictionary& dictionary) const { return dictionaryVariant(dictionary); }
  };
  return std::visit(Visit{}, value.value);
}

std::optional<StateValue> fromVariant(GVariant* value);

std::optional<StateValue> dictionaryFrom(GVariant* value) {
  StateDictionary dictionary;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  const gchar* key = nullptr;
  GVariant* boxed = nullptr;
  // The & borrows the key from value, so it isn't freed here and emplace copies it. The boxed
  // child is a new reference on each turn, which VariantPtr releases, also on the early return.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &boxed)) {
    const VariantPtr child(boxed);
    std::optional<StateValue> converted = fromVariant(child.get());
    // A key twice would make one of its values vanish unseen.
    if (!converted || !dictionary.emplace(key, std::move(*converted)).second) return std::nullopt;
  }
  return StateValue(std::move(dictionary));
}

std::optional<StateValue> arrayFrom(GVariant* value) {
  StateArray array;
  array.reserve(g_variant_n_children(value));
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  GVariant* boxed = nullptr;
  while (g_variant_iter_next(&iter, "v", &boxed)) {
    const VariantPtr child(boxed);
    std::optional<StateValue> converted = fromVariant(child.get());
    // One element of a foreign type rejects the whole array and, through the callers, every
    // container around it: nothing is restored in part.
    if (!converted) return std::nullopt;
    array.push_back(std::move(*converted));
  }
  return StateValue(std::move(array));
}

// Nothing when value is not a property-list value through and through.
std::optional<StateValue> fromVariant(GVariant* value) {
  // Types are matched exactly, with no widening: a 32-bit integer (i) or a plain string array (as)
  // yields nothing, although x and av are accepted.
  const std::string_view type = g_variant_get_type_string(value);
  if (type == "b") return StateValue(static_cast<bool>(g_variant_get_boolean(value)));
  if (type == "x") return StateValue(static_cast<std::int64_t>(g_variant_get_int64(value)));
  if (type == "d") return StateValue(g_variant_get_double(value));
  if (type == "s") return StateValue(std::string(g_variant_get_string(value, nullptr)));
  if (type == "ay") {
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    // The element size is 1, so size counts bytes. An empty array may come back as a null pointer
    // with size 0, and that empty range still makes empty data.
    return StateValue(StateData(bytes, bytes + size));
  }
  if (type == "av") return arrayFrom(value);
  if (type == "a{sv}") return dictionaryFrom(value);
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> GVariantStateArchiver::archive(const StateDictionary& dictionary) const {
  // The outer variant stores the dictionary's type along with its bytes, which lets
  // unarchiveDictionary() check the type. The byte order is settled before the size is taken and
  // the bytes are stored, and ref_sink turns the floating reference into one that VariantPtr owns.
  const VariantPtr root =
      littleEndian(VariantPtr(g_variant_ref_sink(g_variant_new_variant(dictionaryVariant(dictionary)))));
  std::vector<std::uint8_t> bytes(g_variant_get_size(root.get()));
  g_variant_store(root.get(), bytes.data());
  return bytes;
}

// Fails in two ways: it throws when the bytes aren't a well-formed variant, and returns nothing
// when they are but don't hold a dictionary of known kinds with unique keys.
std::optional<StateDictionary> GVariantStateArchiver::unarchiveDictionary(std::span<const std::uint8_t> bytes) const {
  g_autoptr(GBytes) data = g_bytes_new(bytes.data(), bytes.size());
  // FALSE tells GLib not to assume normal form, so the check below examines the bytes themselves.
  // The variant keeps its own reference to data.
  VariantPtr root(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARIANT, data, FALSE)));
  // Normal form rules out truncated, padded and made-up data: what is left
  // is exactly what some writer meant.
  if (!g_variant_is_normal_form(root.get())) throw NotAnArchiveError("That data isn't a saved sound.");
  // Must precede any reading of numbers: archive() put them through the same conversion before
  // storing.
  root = littleEndian(std::move(root));
  const VariantPtr content(g_variant_get_variant(root.get()));
  // dictionaryFrom() iterates with a format that fits only a{sv}, so the type has to be settled
  // first.
  if (!g_variant_is_of_type(content.get(), G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  std::optional<StateValue> dictionary = dictionaryFrom(content.get());
  if (!dictionary) return std::nullopt;
  // std::get can't fail here, since dictionaryFrom() returns either nothing or a StateDictionary.
  return std::move(std::get<StateDictionary>(dictionary->value));
}

}  // namespace tonewhirl
