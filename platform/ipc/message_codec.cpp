// SPDX-License-Identifier: ISC
#include "platform/ipc/message_codec.hpp"

#include "platform/ipc/gvariant_tree.hpp"
#include "platform/ipc/request_reader.hpp"
#include "platform/ipc/wire_writer.hpp"
#include "protocol/record_coding.hpp"

namespace tonewhirl {
namespace {

// Turns whole requests, replies and error texts into frame payloads and back. Encoding runs the
// record's own encode function against a writer, either the direct one or GLib's. Decoding a
// request tries the direct reader first and falls back to the general one, while replies and
// errors go straight to the general one.
template <class Fill>
std::vector<std::uint8_t> serialize(Fill fill) {
  WireWriter writer;
  fill(writer);
  return writer.finish();
}

template <class Fill>
std::vector<std::uint8_t> serializeWithGLib(Fill fill) {
  GVariantWriter writer;
  fill(writer);
  // The swap comes before storing, since g_variant_store writes the bytes as the tree holds them.
  const VariantPtr tree = littleEndian(writer.finish());
  std::vector<std::uint8_t> payload(g_variant_get_size(tree.get()));
  g_variant_store(tree.get(), payload.data());
  return payload;
}

// The general reader, for any shape: GLib checks the whole message, and
// its tree serves the records' own reads with their error texts.
template <class Read>
auto parse(std::span<const std::uint8_t> payload, Read read) {
  g_autoptr(GBytes) bytes = g_bytes_new(payload.data(), payload.size());
  // FALSE tells GLib not to take the data as already in normal form, so that the check below
  // really examines it.
  VariantPtr tree(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE)));
  // Normal form rules out truncated, padded and otherwise malformed data,
  // so nothing below meets a value GVariant had to make up.
  if (!g_variant_is_normal_form(tree.get())) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The message is not a well-formed dictionary.");
  }
  // The handle from littleEndian ends with this statement; root keeps the tree alive through its
  // own reference.
  const GVariantReader root(littleEndian(std::move(tree)).get(), "");
  return read(root);
}

}  // namespace

std::vector<std::uint8_t> encodeRequestMessage(const SoundHostRequest& request) {
  return serialize([&](KeyedWriter& out) { encode(request, out); });
}

std::vector<std::uint8_t> encodeReplyMessage(const SoundHostReply& reply) {
  return serialize([&](KeyedWriter& out) { encode(reply, out); });
}

std::vector<std::uint8_t> encodeErrorMessage(std::string_view text) {
  return serialize([&](KeyedWriter& out) { out.writeText("error", text); });
}

SoundHostRequest decodeRequestMessage(std::span<const std::uint8_t> payload) {
  // An empty result means only that the direct reader does not handle this layout. Whether the
  // payload is malformed, and with which error, is decided by the general reader.
  if (std::optional<SoundHostRequest> request = readRequestDirectly(payload)) return std::move(*request);
  return decodeRequestWithGLib(payload);
}

SoundHostReply decodeReplyMessage(std::span<const std::uint8_t> payload) { return parse(payload, decodeReply); }

std::string decodeErrorMessage(std::span<const std::uint8_t> payload) {
  return parse(payload, [](const KeyedReader& in) { return in.requiredText("error"); });
}

std::vector<std::uint8_t> encodeRequestWithGLib(const SoundHostRequest& request) {
  return serializeWithGLib([&](KeyedWriter& out) { encode(request, out); });
}

std::vector<std::uint8_t> encodeReplyWithGLib(const SoundHostReply& reply) {
  return serializeWithGLib([&](KeyedWriter& out) { encode(reply, out); });
}

SoundHostRequest decodeRequestWithGLib(std::span<const std::uint8_t> payload) { return parse(payload, decodeRequest); }

}  // namespace tonewhirl
