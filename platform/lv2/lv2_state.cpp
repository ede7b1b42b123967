// SPDX-License-Identifier: ISC
#include "platform/lv2/lv2_state.hpp"

#include <glib.h>
#include <lv2/atom/atom.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tonewhirl {
namespace {

// Turns an instrument's LV2 state into the dictionary the rack keeps, and such a dictionary back
// into properties for the instrument. On saving, savedProperties() lends store() to the
// instrument's save(), and each value goes in under its key URI with its type URI. On restoring,
// readStateChange() first checks and converts the whole dictionary without touching the
// instrument. placePaths() must then run before restoreProperties(), or the instrument would be
// given paths relative to a folder it isn't told of. retrieve() answers the instrument's restore()
// from the finished list.
constexpr const char* kUnreadable = "That sound couldn't be read.";
// Passed to save(), and reported for every property on retrieval, since the dictionary keeps no
// flags of its own.
constexpr std::uint32_t kRestoredFlags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;

// Derived from std::runtime_error so that callers can catch it without knowing this type.
struct Unreadable : std::runtime_error {
  Unreadable() : std::runtime_error(kUnreadable) {}
};

enum class Kind { integer, longInteger, floating, doubleFloat, boolean, text, uri, path, urid, other };

// A null or unlisted type URI counts as other, which is stored as bytes.
Kind kindOf(const char* typeUri) {
  static const std::pair<const char*, Kind> kinds[] = {
      {LV2_ATOM__Int, Kind::integer},    {LV2_ATOM__Long, Kind::longInteger},
      {LV2_ATOM__Float, Kind::floating}, {LV2_ATOM__Double, Kind::doubleFloat},
      {LV2_ATOM__Bool, Kind::boolean},   {LV2_ATOM__String, Kind::text},
      {LV2_ATOM__URI, Kind::uri},        {LV2_ATOM__Path, Kind::path},
      {LV2_ATOM__URID, Kind::urid},
  };
  for (const auto& [uri, kind] : kinds) {
    if (typeUri && std::strcmp(uri, typeUri) == 0) return kind;
  }
  return Kind::other;
}

template <class T>
std::optional<T> podOf(const void* body, std::size_t size) {
  // A size that differs from the type's means the body isn't what its type says; the caller then
  // falls back to bytes.
  if (size != sizeof(T)) return std::nullopt;
  T value;
  // Copied rather than cast, since body comes as an untyped pointer that needn't be aligned for T.
  std::memcpy(&value, body, sizeof value);
  return value;
}

// A NUL-terminated UTF-8 text, as texts, URIs and paths are stored.
std::optional<std::string> textOf(const void* body, std::size_t size) {
  const auto* chars = static_cast<const char*>(body);
  // The size counts the final NUL: "abc" comes as 4 bytes and an empty text as 1, so size 0 is no
  // text at all.
  if (size == 0 || chars[size - 1] != '\0') return std::nullopt;
  const std::string text(chars, size - 1);
  // An inner NUL is refused because a reader of the restored text would stop there; such a body is
  // kept as bytes instead.
  if (text.find('\0') != std::string::npos || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::nullopt;
  return text;
}

// The value in its own kind, or nothing when only its bytes can carry it.
std::optional<StateValue> naturalValue(Kind kind, const void* body, std::size_t size, UridMap& urids,
                                       const StateFolder& folder) {
  // A case whose body doesn't fit its type breaks out to the empty result, so an atom:Int of 8
  // bytes is kept as 8 bytes rather than lost.
  switch (kind) {
    case Kind::integer:
      // Widened to the dictionary's one integer form; the type URI stored beside it tells
      // readProperty() to narrow it again.
      if (auto v = podOf<std::int32_t>(body, size)) return StateValue(std::int64_t{*v});
      break;
    case Kind::longInteger:
      if (auto v = podOf<std::int64_t>(body, size)) return StateValue(*v);
      break;
    case Kind::floating:
      if (auto v = podOf<float>(body, size)) return StateValue(double{*v});
      break;
    case Kind::doubleFloat:
      if (auto v = podOf<double>(body, size)) return StateValue(*v);
      break;
    case Kind::boolean:
      // An atom:Bool has a 32-bit body, hence not podOf<bool>; any non-zero number is true.
      if (auto v = podOf<std::int32_t>(body, size)) return StateValue(*v != 0);
      break;
    case Kind::text:
    case Kind::uri:
      if (auto v = textOf(body, size)) return StateValue(*v);
      break;
    case Kind::path:
      // Instruments should abstract their paths themselves; those that
      // don't still have their own files kept relative.
      if (auto v = textOf(body, size)) return StateValue(folder.abstractPath(*v));
      break;
    case Kind::urid:
      // The number means something only in this map, so the URI it stands for is kept. A number
      // the map doesn't know stays as bytes.
      if (auto v = podOf<std::uint32_t>(body, size)) {
        if (const char* uri = urids.unmap(*v)) return StateValue(uri);
      }
      break;
    case Kind::other:
      break;
  }
  return std::nullopt;
}

// What store() needs, passed through save() as its opaque handle; it only has to last for that
// call.
struct SaveContext {
  UridMap& urids;
  const StateFolder& folder;
  StateDictionary properties;
};

LV2_State_Status store(LV2_State_Handle handle, std::uint32_t key, const void* value, std::size_t size,
                       std::uint32_t type, std::uint32_t) {
  auto& context = *static_cast<SaveContext*>(handle);
  const char* keyUri = context.urids.unmap(key);
  const char* typeUri = context.urids.unmap(type);
  // Without both URIs the entry couldn't be read back, as the numbers alone are tied to this map.
  if (!keyUri || !typeUri) return LV2_STATE_ERR_BAD_TYPE;
  std::optional<StateValue> natural = naturalValue(kindOf(typeUri), value, size, context.urids, context.folder);
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  // Either way the dictionary gets its own copy, so value is needed only until this call returns.
  StateValue stored = natural ? std::move(*natural) : StateValue(StateData(bytes, bytes + size));
  // A key stored twice keeps its last value.
  context.properties[keyUri] = StateDictionary{{"type", typeUri}, {"value", std::move(stored)}};
  return LV2_STATE_SUCCESS;
}

template <class T>
std::vector<std::uint8_t> bodyOf(T value) {
  std::vector<std::uint8_t> body(sizeof value);
  std::memcpy(body.data(), &value, sizeof value);
  return body;
}

std::vector<std::uint8_t> textBody(const std::string& text) {
  std::vector<std::uint8_t> body(text.begin(), text.end());
  // The NUL belongs to the body and its size, as textOf() expects: "ab" becomes 3 bytes.
  body.push_back(0);
  return body;
}

// The reverse of store() for one entry. It throws Unreadable for a missing field, an empty key or
// type, or a value whose form doesn't match its type.
Lv2Property readProperty(const std::string& keyUri, const StateValue& entry, UridMap& urids) {
  const auto* fields = entry.as<StateDictionary>();
  if (!fields || keyUri.empty()) throw Unreadable();
  const auto type = fields->find("type");
  const auto value = fields->find("value");
  if (type == fields->end() || value == fields->end() || !type->second.as<std::string>() ||
      type->second.as<std::string>()->empty())
    throw Unreadable();
  const std::string& typeUri = *type->second.as<std::string>();
  const StateValue& v = value->second;
  Lv2Property property{urids.map(keyUri.c_str()), urids.map(typeUri.c_str()), {}};
  // Bytes are accepted under any type, known ones included, because store() falls back to them
  // whenever a body doesn't fit its type.
  if (const auto* data = v.as<StateData>()) {
    property.body = *data;
    return property;
  }
  const auto* integer = v.as<std::int64_t>();
  const auto* floating = v.as<double>();
  const auto* text = v.as<std::string>();
  switch (kindOf(typeUri.c_str())) {
    case Kind::integer:
      // Checked before narrowing: 2147483648 is refused instead of wrapping to a negative number.
      if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
          *integer > std::numeric_limits<std::int32_t>::max())
        throw Unreadable();
      property.body = bodyOf(static_cast<std::int32_t>(*integer));
      break;
    case Kind::longInteger:
      if (!integer) throw Unreadable();
      property.body = bodyOf(*integer);
      break;
    case Kind::floating:
      if (!floating) throw Unreadable();
      // A value that began as a float comes back exactly, since widening it to double lost
      // nothing.
      property.body = bodyOf(static_cast<float>(*floating));
      break;
    case Kind::doubleFloat:
      if (!floating) throw Unreadable();
      property.body = bodyOf(*floating);
      break;
    case Kind::boolean:
      if (!v.as<bool>()) throw Unreadable();
      property.body = bodyOf(std::int32_t{*v.as<bool>() ? 1 : 0});
      break;
    case Kind::text:
    case Kind::uri:
      if (!text) throw Unreadable();
      property.body = textBody(*text);
      break;
    case Kind::path:
      if (!text || text->empty()) throw Unreadable();
      // "samples/a.wav" is marked for placePaths(), while "/usr/share/a.wav" is handed on as it
      // is.
      property.relativePath = text->front() != '/';
      // A path such as "../a.wav" would leave the state folder once joined to it.
      if (property.relativePath && !StateFolder::isPlainRelativePath(*text)) throw Unreadable();
      property.body = textBody(*text);
      break;
    case Kind::urid:
      if (!text || text->empty()) throw Unreadable();
      // Mapped anew, so the instrument gets the number that this map gives the URI.
      property.body = bodyOf(urids.map(text->c_str()));
      break;
    case Kind::other:
      throw Unreadable();  // other kinds travel as their bytes
  }
  return property;
}

std::vector<std::pair<std::size_t, float>> readPorts(const StateDictionary& values, const ControlPorts& ports) {
  std::vector<std::pair<std::size_t, float>> change;
  for (const auto& [symbol, value] : values) {
    const auto* number = value.as<double>();
    // Checked before the symbol is looked up, so a bad value is refused even for a port the
    // instrument lacks. Integers are refused too, as only a double is read.
    if (!number || !std::isfinite(*number)) throw Unreadable();
    for (std::size_t k = 0; k < ports.ports().size(); ++k) {
      // A symbol that matches no port adds nothing, which is how unknown ports are passed over.
      if (ports.ports()[k].symbol == symbol) change.emplace_back(k, static_cast<float>(*number));
    }
  }
  return change;
}

StateDictionary readFiles(const StateDictionary& files) {
  for (const auto& [name, data] : files) {
    // StateFolder::prepare() joins these names to a folder and dereferences the data without
    // checking again, so both must be settled here.
    if (!StateFolder::isPlainRelativePath(name) || !data.as<StateData>()) throw Unreadable();
  }
  return files;
}

// The result refers into value and is valid only as long as value is.
const StateDictionary& dictionaryAt(const StateValue& value) {
  const auto* dictionary = value.as<StateDictionary>();
  if (!dictionary) throw Unreadable();
  return *dictionary;
}

struct RestoreContext {
  const std::vector<Lv2Property>& properties;
};

const void* retrieve(LV2_State_Handle handle, std::uint32_t key, std::size_t* size, std::uint32_t* type,
                     std::uint32_t* flags) {
  for (const Lv2Property& p : static_cast<RestoreContext*>(handle)->properties) {
    // Keys compare as numbers, so the properties must have been read with the same map the
    // instrument uses.
    if (p.key != key) continue;
    *size = p.body.size();
    *type = p.type;
    *flags = kRestoredFlags;
    // Points into the property list, which therefore has to stay unchanged while restore() runs.
    return p.body.data();
  }
  // Null tells the instrument that the state has no such property.
  return nullptr;
}

}  // namespace

StateDictionary savedProperties(const LV2_State_Interface& state, LV2_Handle instance, UridMap& urids,
                                const StateFolder& folder, const LV2_Feature* const* features) {
  SaveContext context{urids, folder, {}};
  // Some instruments report failure when they merely have nothing to save
  // (a sampler without a sample); what they stored is their state all the same.
  state.save(instance, store, &context, kRestoredFlags, features);
  return std::move(context.properties);
}

Lv2StateChange readStateChange(const StateDictionary& state, const ControlPorts& ports, UridMap& urids) {
  Lv2StateChange change;
  if (const auto it = state.find(lv2_state_keys::ports); it != state.end()) {
    change.ports = readPorts(dictionaryAt(it->second), ports);
  }
  if (const auto it = state.find(lv2_state_keys::properties); it != state.end()) {
    // Made before the loop so that an empty "properties" dictionary gives an empty list, which
    // differs from the absent one of a dictionary without that entry.
    change.properties.emplace();
    for (const auto& [key, entry] : dictionaryAt(it->second)) {
      change.properties->push_back(readProperty(key, entry, urids));
    }
  }
  if (const auto it = state.find(lv2_state_keys::files); it != state.end()) {
    change.files = readFiles(dictionaryAt(it->second));
  }
  return change;
}

void placePaths(std::vector<Lv2Property>& properties, const std::string& folder) {
  for (Lv2Property& p : properties) {
    if (!p.relativePath) continue;
    // Leaves out the final NUL, which textBody() adds again: "a.wav" in folder "/run/s" goes from
    // 6 bytes to the 13 of "/run/s/a.wav". The body is never empty here, as readProperty() sets
    // the flag only for a non-empty text.
    const std::string relative(p.body.begin(), p.body.end() - 1);
    p.body = textBody(folder + "/" + relative);
    // Cleared so that a second call doesn't put the folder in front again.
    p.relativePath = false;
  }
}

void restoreProperties(const LV2_State_Interface& state, LV2_Handle instance,
                       const std::vector<Lv2Property>& properties, const LV2_Feature* const* features) {
  RestoreContext context{properties};
  // Instruments report failure for a state that merely holds nothing they
  // keep (synthv1 without a tuning file); what they could take, they took.
  state.restore(instance, retrieve, &context, 0, features);
}

}  // namespace tonewhirl
