#pragma once
// The pages' files, brotli-compressed into the executable at build time, found by exact path
// through a perfect-hash index made by the same build step.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrelo {

struct AssetEntry {
  std::string_view path;                // place under the page folder with a leading "/"
  std::span<const unsigned char> data;  // brotli stream
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::int16_t> slots;  // power-of-two size; -1 marks an empty slot
  std::uint64_t seed = 0;
};

// FNV-1a over the path, seeded; shared by the generator and the lookup.
constexpr std::uint64_t asset_path_hash(std::uint64_t seed, std::string_view path) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

// The generated entries (src/renderer/, assets/, tray/ and the vendor files), and the table
// with its index over them.
extern const AssetEntry ASSET_TABLE[];
const AssetTable& asset_table();

// Exact-path lookup; nullptr when the path is not in the table.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// Content type by extension: .html .js .css .svg .png .woff2; empty for anything else.
std::string_view asset_content_type(std::string_view path);

// The whole decompressed file; nullopt when the stream is damaged.
std::optional<std::string> decompress_asset(const AssetEntry& entry);

// The content security policy of every answer of the asset scheme, sent as a response header:
// a worker takes no policy from a page's <meta> element, only from its own script's answer.
// The pages' policy, which their <meta> element repeats:
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; media-src 'self' blob: data: mediastream:; font-src 'self'; connect-src 'self' "
    "blob: data: ipc:; form-action 'none'; base-uri 'none'";
// The markdown worker's: it loads script files of the table (importScripts) and nothing else.
inline constexpr std::string_view WORKER_CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'";
inline constexpr std::string_view MARKDOWN_WORKER_PATH = "/src/renderer/overlay/markdown-worker.js";

// The policy an answer for `path` carries (with or without the leading "/").
std::string_view asset_content_security_policy(std::string_view path);

struct ServedAsset {
  std::string body;
  std::string_view content_type;
  std::string_view content_security_policy;
};

// What the asset scheme answers for a request path: the decompressed bytes and their type,
// or nullopt (not found) for a path outside the table.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

struct AssetView {
  std::string_view body;  // valid for the life of the process
  std::string_view content_type;
  std::string_view content_security_policy;
};

// Like serve_asset, but each entry is decompressed once and kept, so the shell can hand the
// bytes to the web view without copying. Thread-safe.
std::optional<AssetView> cached_asset(const AssetTable& table, std::string_view path);

}  // namespace vantrelo
