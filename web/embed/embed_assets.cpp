// Build tool: turns the front end's output folder into a C++ table of
// Brotli-compressed assets (kerno::Asset), with the CSP hashes of each HTML
// file's inline <script> and <style> code.
//
//   marovia_embed_assets <dist-folder> <output.cpp>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/brotli.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string mime_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},          {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string csp_hash(const std::string& code) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(code.data()), code.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// True when an element head (the text between the tag name and ">") has a
// src attribute.
bool has_src_attribute(const std::string& head) {
  for (std::size_t p = head.find("src"); p != std::string::npos; p = head.find("src", p + 1)) {
    if (p == 0 || !std::isspace(static_cast<unsigned char>(head[p - 1]))) continue;
    std::size_t q = p + 3;
    while (q < head.size() && std::isspace(static_cast<unsigned char>(head[q]))) ++q;
    if (q == head.size() || head[q] == '=' || head[q] == '>' || std::isspace(static_cast<unsigned char>(head[p + 3])))
      return true;
  }
  return false;
}

// Hashes of the non-empty inline content of every <tag> element without a
// src attribute.
std::vector<std::string> inline_hashes(const std::string& html, const std::string& tag) {
  std::vector<std::string> out;
  const std::string text = lower(html);
  const std::string open = "<" + tag;
  const std::string close = "</" + tag;
  std::size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string::npos) {
    const std::size_t after = pos + open.size();
    if (after >= text.size()) break;
    const char next = text[after];
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next)) && next != '/') {
      pos = after;
      continue;
    }
    const std::size_t head_end = text.find('>', after);
    if (head_end == std::string::npos) break;
    const std::string head = text.substr(after, head_end - after);
    const std::size_t body_end = text.find(close, head_end + 1);
    if (body_end == std::string::npos) break;
    const bool external = has_src_attribute(head);
    const std::string code = html.substr(head_end + 1, body_end - head_end - 1);
    if (!external && !code.empty()) out.push_back(csp_hash(code));
    pos = body_end + close.size();
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& data) {
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    out << "0x" << hex[b >> 4] << hex[b & 15] << ',';
    if (i % 24 == 23) out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: marovia_embed_assets <dist-folder> <output.cpp>\n";
    return 2;
  }
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
    const fs::path root = argv[1];
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) throw std::runtime_error("no files in " + root.string());

    std::ostringstream out;
    out << "// Generated by marovia_embed_assets from the front end's build output. Do not edit.\n"
        << "#include \"config/assets.hpp\"\n\nnamespace {\n\n";
    std::ostringstream table;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string key = "/" + fs::relative(files[i], root).generic_string();
      const std::string content = read_file(files[i]);
      const std::string packed = support::brotli_compress(content);
      const std::string mime = mime_type(files[i]);
      out << "// " << key << " (" << content.size() << " bytes)\n"
          << "alignas(16) const unsigned char data" << i << "[] = {\n";
      write_bytes(out, packed);
      out << "};\n";
      std::vector<std::string> scripts, styles;
      if (mime == "text/html") {
        scripts = inline_hashes(content, "script");
        styles = inline_hashes(content, "style");
      }
      auto hash_array = [&](const char* name, const std::vector<std::string>& hashes) {
        if (hashes.empty()) return std::string("{}");
        out << "constexpr std::string_view " << name << i << "[] = {";
        for (const auto& h : hashes) out << cpp_string(h) << ", ";
        out << "};\n";
        return std::string(name) + std::to_string(i);
      };
      const std::string s = hash_array("script_hashes", scripts);
      const std::string t = hash_array("style_hashes", styles);
      table << "    {" << cpp_string(key) << ", " << cpp_string(mime) << ", {reinterpret_cast<const char*>(data" << i
            << "), " << packed.size() << "}, " << s << ", " << t << "},\n";
    }
    out << "\nconst kerno::Asset kAssets[] = {\n"
        << table.str() << "};\n\n}  // namespace\n\n"
        << "namespace marovia::config {\n\nkerno::AssetTable embedded_assets() { return kAssets; }\n\n"
        << "}  // namespace marovia::config\n";

    const std::string text = out.str();
    const fs::path target = argv[2];
    if (fs::exists(target) && read_file(target) == text) return 0;
    const fs::path temp = target.string() + ".tmp";
    {
      std::ofstream f(temp, std::ios::binary);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, target);
  } catch (const std::exception& e) {
    std::cerr << "marovia_embed_assets: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
