/*
 * Answers a request path with the stored file: the path is hashed to a slot, the slot names an
 * entry, and the entry's brotli stream is unpacked. serve_asset unpacks on each call, while
 * cached_asset keeps the result under a lock and hands out views into it. Both add the content
 * type and security policy picked from the path.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <map>
#include <memory>
#include <mutex>

#include "util/log.hpp"

namespace vantrelo {

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
  if (table.slots.empty()) return nullptr;
  // The slot count is a power of two, so the mask picks the low bits: with 8 slots, hash 13 goes
  // to slot 5.
  const std::size_t mask = table.slots.size() - 1;
  const std::int16_t i = table.slots[asset_path_hash(table.seed, path) & mask];
  if (i < 0 || static_cast<std::size_t>(i) >= table.entries.size()) return nullptr;
  const AssetEntry& e = table.entries[static_cast<std::size_t>(i)];
  // An unknown path can hash to a filled slot, so the path itself must match.
  return e.path == path ? &e : nullptr;
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr struct {
    std::string_view ext, type;
  } kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".woff2", "font/woff2"},
  };
  for (const auto& t : kTypes) {
    // Case counts, and a bare ".js" gets no type.
    if (path.size() > t.ext.size() && path.ends_with(t.ext)) return t.type;
  }
  return {};
}

std::optional<std::string> decompress_asset(const AssetEntry& entry) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(entry.data.size() * 4);
  const std::uint8_t* in = entry.data.data();
  std::size_t in_left = entry.data.size();
  BrotliDecoderResult r;
  do {
    std::uint8_t buf[65536];
    std::uint8_t* next_out = buf;
    std::size_t out_left = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - out_left);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A cut stream ends asking for more input, and bytes left after a complete one count as damage
  // too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) {
    log_line("[assets] damaged entry " + std::string(entry.path));
    return std::nullopt;
  }
  return out;
}

std::string_view asset_content_security_policy(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path == MARKDOWN_WORKER_PATH.substr(1) ? WORKER_CONTENT_SECURITY_POLICY
                                                : PAGE_CONTENT_SECURITY_POLICY;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  const AssetEntry* e = find_asset(table, path);
  if (!e) return std::nullopt;
  auto body = decompress_asset(*e);
  if (!body) return std::nullopt;
  return ServedAsset{std::move(*body), asset_content_type(path),
                     asset_content_security_policy(path)};
}

std::optional<AssetView> cached_asset(const AssetTable& table, std::string_view path) {
  const AssetEntry* e = find_asset(table, path);
  if (!e) return std::nullopt;
  static std::mutex lock;
  // Never freed, and each text sits behind its own pointer, so views stay good as the map grows
  // and while the process exits.
  static auto* cache = new std::map<const AssetEntry*, std::unique_ptr<const std::string>>;
  std::lock_guard guard(lock);
  auto it = cache->find(e);
  if (it == cache->end()) {
    auto body = decompress_asset(*e);
    // Nothing is kept for a damaged entry, so the next request tries it again.
    if (!body) return std::nullopt;
    it = cache->emplace(e, std::make_unique<const std::string>(std::move(*body))).first;
  }
  return AssetView{*it->second, asset_content_type(path), asset_content_security_policy(path)};
}

}  // namespace vantrelo
