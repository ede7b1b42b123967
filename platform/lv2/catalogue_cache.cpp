// SPDX-License-Identifier: ISC
#include "platform/lv2/catalogue_cache.hpp"

#include <glib.h>

#include <memory>

namespace tonewhirl {
namespace {

// Raised whenever what the file holds changes meaning.
constexpr guint32 kVersion = 1;
// The cached tuple is a version, then an array of stamps (path, signed 64-bit time, unsigned
// 64-bit inode), then an array of plug-ins (URI, name, instrument flag). The reader and the two
// builders below spell out the same shapes by hand, so they have to change together with this one.
constexpr const char* kFormat = "(ua(sxt)a(ssb))";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Keeps the stored order, because the caller compares the result element by element: the same
// stamps in another order count as a mismatch.
std::vector<FolderStamp> stampsIn(GVariant* list) {
  std::vector<FolderStamp> stamps(g_variant_n_children(list));
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const char* path = nullptr;
    gint64 modified = 0;
    guint64 inode = 0;
    // The & makes path point into the list's own data instead of a copy, so it has to be copied
    // into the stamp while the list is alive.
    g_variant_get_child(list, i, "(&sxt)", &path, &modified, &inode);
    stamps[i] = {path, modified, inode};
  }
  return stamps;
}

}  // namespace

std::string defaultCatalogueCacheFile() { return std::string(g_get_user_cache_dir()) + "/tonewhirl/instruments.cache"; }

std::optional<std::vector<KnownPlugin>> readCatalogueCache(const std::string& file,
                                                           const std::vector<FolderStamp>& stamps) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return std::nullopt;
  // The bytes take ownership of contents, which is why it is never freed here.
  GBytes* bytes = g_bytes_new_take(contents, length);
  // Sinking the floating reference gives VariantPtr one to own. The variant holds its own
  // reference to the bytes, so ours can go right after.
  VariantPtr cache(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kFormat), bytes, FALSE)));
  g_bytes_unref(bytes);
  // A damaged file may read as anything; only its normal form is trusted.
  if (!g_variant_is_normal_form(cache.get())) return std::nullopt;

  guint32 version = 0;
  GVariant* storedStamps = nullptr;
  GVariant* storedPlugins = nullptr;
  // Each @ hands back a child as a new reference, which the two VariantPtrs below take over.
  g_variant_get(cache.get(), "(u@a(sxt)@a(ssb))", &version, &storedStamps, &storedPlugins);
  const VariantPtr stampList(storedStamps), pluginList(storedPlugins);
  if (version != kVersion || stampsIn(stampList.get()) != stamps) return std::nullopt;

  std::vector<KnownPlugin> plugins(g_variant_n_children(pluginList.get()));
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const char* uri = nullptr;
    const char* name = nullptr;
    gboolean instrument = FALSE;
    g_variant_get_child(pluginList.get(), i, "(&s&sb)", &uri, &name, &instrument);
    plugins[i] = {uri, name, instrument != FALSE};
  }
  return plugins;
}

bool writeCatalogueCache(const std::string& file, const std::vector<FolderStamp>& stamps,
                         const std::vector<KnownPlugin>& plugins) {
  GVariantBuilder stampList;
  g_variant_builder_init(&stampList, G_VARIANT_TYPE("a(sxt)"));
  for (const FolderStamp& stamp : stamps) {
    g_variant_builder_add(&stampList, "(sxt)", stamp.path.c_str(), static_cast<gint64>(stamp.modifiedNs),
                          static_cast<guint64>(stamp.inode));
  }
  GVariantBuilder pluginList;
  g_variant_builder_init(&pluginList, G_VARIANT_TYPE("a(ssb)"));
  for (const KnownPlugin& plugin : plugins) {
    g_variant_builder_add(&pluginList, "(ssb)", plugin.uri.c_str(), plugin.name.c_str(),
                          static_cast<gboolean>(plugin.instrument));
  }
  // g_variant_new() ends both builders and takes their contents, so neither needs clearing
  // afterwards.
  const VariantPtr cache(g_variant_ref_sink(g_variant_new(kFormat, kVersion, &stampList, &pluginList)));

  gchar* folder = g_path_get_dirname(file.c_str());
  // Also gives 0 when the folder already exists; folders it has to create are open to this user
  // only.
  const bool haveFolder = g_mkdir_with_parents(folder, 0700) == 0;
  g_free(folder);
  return haveFolder &&
         g_file_set_contents_full(file.c_str(), static_cast<const gchar*>(g_variant_get_data(cache.get())),
                                  static_cast<gssize>(g_variant_get_size(cache.get())), G_FILE_SET_CONTENTS_CONSISTENT,
                                  0600, nullptr);
}

}  // namespace tonewhirl
