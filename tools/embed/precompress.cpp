// Prepares the static answers for the files of a directory that the build
// embeds (embed.cmake): for each file an entity tag computed from its
// content and, for a text file that shrinks, its gzip form at the highest
// level, so that the server neither hashes nor compresses while it runs.
//
//   torvenix-precompress SET DIR OUT FILE...
//
// FILEs are paths under DIR. Writes OUT/NAME.gz for every compressed file,
// OUT.S, which includes them, and OUT.cpp, the table kStaticVariants (sorted
// by name) that src/web/static_variants.h declares. Equal input gives equal
// output: the gzip header carries no time and no file name.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "web/entity_tag.h"

namespace fs = std::filesystem;

namespace {

// Formats that compress well; pictures are compressed already.
constexpr const char* kText[] = {".css", ".csv", ".gohtml", ".htm", ".html", ".ico", ".js",
                                 ".json", ".md", ".mjs", ".svg", ".txt", ".xml"};

struct Entry {
  std::string Name;  // relative to DIR, "/" separators
  std::string ETag;
  bool Compressed = false;
};

bool readFile(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// gzip (RFC 1952) with zlib's default header: modification time 0, no name.
bool gzip(const std::string& in, std::string* out) {
  z_stream z{};
  // Window bits 15 + 16 ask zlib for the gzip header and trailer.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->assign(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool isText(const std::string& name) {
  return std::any_of(std::begin(kText), std::end(kText), [&](const char* ext) { return name.ends_with(ext); });
}

// A C++ string literal for a name or tag (neither holds a backslash or a
// line break: embed.cmake refuses such names, tags are hex).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SET DIR OUT FILE...\n", argv[0]);
    return 2;
  }
  const std::string set = argv[1];
  const fs::path dir = argv[2];
  const fs::path out = argv[3];
  const fs::path gzDir = out.string() + ".gz";

  std::vector<Entry> entries;
  for (int i = 4; i < argc; ++i) {
    const fs::path file = argv[i];
    Entry e;
    e.Name = file.lexically_relative(dir).generic_string();
    std::string content;
    if (e.Name.empty() || e.Name.starts_with("..") || !readFile(file, &content)) {
      std::fprintf(stderr, "%s: cannot read %s under %s\n", argv[0], argv[i], argv[2]);
      return 1;
    }
    e.ETag = entityTag(content);
    std::string packed;
    if (isText(e.Name) && gzip(content, &packed) && packed.size() < content.size()) {
      if (!writeFile(gzDir / (e.Name + ".gz"), packed)) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], (gzDir / (e.Name + ".gz")).c_str());
        return 1;
      }
      e.Compressed = true;
    }
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });

  std::ostringstream asm_, index;
  asm_ << "/* generated: gzip forms of the files of " << set << " */\n\t.section .rodata\n";
  index << "// generated: entity tags and gzip forms of the files of " << set << "\n"
        << "#include \"web/static_variants.h\"\n\nextern \"C\" {\n";
  std::ostringstream table;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::string begin = "nullptr", end = "nullptr";
    if (e.Compressed) {
      const std::string sym = set + "_gz" + std::to_string(i);
      asm_ << "\t.globl " << sym << "\n" << sym << ":\n\t.incbin \"" << (gzDir / (e.Name + ".gz")).string() << "\"\n"
           << "\t.globl " << sym << "_end\n" << sym << "_end:\n";
      index << "extern const char " << sym << "[];\nextern const char " << sym << "_end[];\n";
      begin = sym;
      end = sym + "_end";
    }
    table << "    {" << quoted(e.Name) << ", " << quoted(e.ETag) << ", " << begin << ", " << end << "},\n";
  }
  asm_ << "\t.section .note.GNU-stack,\"\",@progbits\n";
  index << "}\n\nconst StaticVariant kStaticVariants[] = {\n" << table.str() << "};\n"
        << "const std::size_t kStaticVariantCount = " << entries.size() << ";\n";

  if (!writeFile(out.string() + ".S", asm_.str()) || !writeFile(out.string() + ".cpp", index.str())) {
    std::fprintf(stderr, "%s: cannot write %s.S or .cpp\n", argv[0], out.c_str());
    return 1;
  }
  return 0;
}
