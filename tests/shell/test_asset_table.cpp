// The embedded asset table: how request paths find their files, the content types they are sent
// with, and what the build-time generator writes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "context/asset_table.hpp"
#include "support/support.hpp"

namespace shell_test {
// Tests the asset table at run time and the program that generates it. The lookup tests build an
// AssetTable from fixture_dist() and compare what it serves with the files under kFixture, so both
// must hold the same content. The generator tests run embed_assets on temporary folders and read
// back the source, assembly, depfile and blobs it writes. Both halves meet in brotli_decompress,
// which must restore a generated blob to the bytes of its file.
const vantrel_iphone_lib::context::EmbeddedAssetSet& fixture_dist();
}

using namespace vantrel_iphone_lib::context;
namespace fs = std::filesystem;

namespace {

const fs::path kFixture = fs::path(VANTREL_SOURCE_DIR) / "tests/shell/fixtures/dist";

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// not as an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies by iterator range, so zero bytes inside an asset survive and the result compares directly
// with read().
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(AssetTable, RequestPathsResolveToTheirAssetWithItsContentType) {
  AssetTable table(shell_test::fixture_dist());
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  // A request that is no key itself may still match with an ending added: "/about" finds
  // "/about.html" and "/docs" finds "/docs/index.html". What matches nothing ends at
  // "/index.html", so a missing picture is answered with the entry document as text/html, not with
  // a failure.
  const Case cases[] = {
      // The entry document and the routes of the page's history router.
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/home", "/index.html", "text/html"},
      {"/home/", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},  // lookup is case-sensitive: last fallback
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/missing.png", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},  // ".." stays a component: not found
      // Normalised keys.
      {"/assets//./logo.png", "/assets/logo.png", "image/png"},
      {"/assets\\logo.png", "/assets/logo.png", "image/png"},
      {"/a%20b.txt", "/a b.txt", "text/plain"},
      {"/%E4%B8%AD%E6%96%87.txt", "/中文.txt", "text/plain"},
      // Types by extension.
      {"/assets/app-1a2b.js", "/assets/app-1a2b.js", "text/javascript"},
      {"/assets/worker.mjs", "/assets/worker.mjs", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/assets/pic.svg", "/assets/pic.svg", "image/svg+xml"},
      {"/data.json", "/data.json", "application/json"},
      {"/one.txt", "/one.txt", "text/plain"},
      {"/LICENSE", "/LICENSE", "text/html"},  // no extension
      // Types by signature, which wins over the extension, except for ".svg".
      {"/assets/logo.png", "/assets/logo.png", "image/png"},
      {"/assets/photo.jpg", "/assets/photo.jpg", "image/jpeg"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/assets/font.ttf", "/assets/font.ttf", "application/font-sfnt"},
      {"/assets/font.otf", "/assets/font.otf", "application/font-sfnt"},
      {"/assets/ding.wav", "/assets/ding.wav", "audio/x-wav"},
      {"/assets/image-as.txt", "/assets/image-as.txt", "image/png"},
      {"/assets/html-in.js", "/assets/html-in.js", "text/html"},
      {"/assets/page.svg", "/assets/page.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = table.serve(c.request);
    // Must be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    // The leading slash has to go, because joining an absolute path with operator/ would discard
    // kFixture: "/docs/index.html" becomes "docs/index.html" first.
    EXPECT_EQ(text(served->bytes), read(kFixture / fs::path(std::string(c.key).substr(1))));
  }
}

TEST(AssetTable, LookupIsExactAndDecompressesEveryTime) {
  AssetTable table(shell_test::fixture_dist());
  // Counts the fixture files, so adding or removing one means changing this number.
  EXPECT_EQ(table.size(), 22u);
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("/Index.html"), nullptr);
  // Unlike serve(), find() takes a finished key: it adds no leading slash and falls back to
  // nothing.
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find("/assets"), nullptr);
  EXPECT_EQ(text(*table.get("/one.txt")), "x");  // a one-byte asset
  // An empty file is still an asset: it yields zero bytes, while an unknown key yields no value.
  EXPECT_EQ(table.get("/empty.txt")->size(), 0u);
  EXPECT_FALSE(table.get("/nope").has_value());
}

// Every fallback ends at "/index.html", so a table without that key has nothing left to serve.
TEST(AssetTable, WithoutAnEntryDocumentARequestFails) {
  AssetTable empty;
  EXPECT_FALSE(empty.serve("/").has_value());
  EXPECT_FALSE(empty.serve("/assets/app.js").has_value());
}

TEST(AssetTable, KeysAreNormalisedLikeTheServerDoes) {
  // An escaped slash ends up as a real separator, "." components are dropped and ".." is kept. In
  // "/%zz%4" the first escape has no hex digits and the second is one digit short, so both stay
  // literal.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"a/b", "/a/b"},
      {"//a///b//", "/a/b"},  // empty components vanish
      {"/a/./b/../c", "/a/b/../c"},
      {"/a%2Fb", "/a/b"},
      {"/%zz%4", "/%zz%4"},            // broken escapes stay as they are
      {"/%FF.txt", "/\xEF\xBF\xBD.txt"},  // bad UTF-8 becomes U+FFFD
      {"/%C3%A9", "/\xC3\xA9"},
  };
  for (auto [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}

TEST(AssetTable, ScriptDigestsCoverEveryScriptWithLineEndsNormalised) {
  AssetTable table(shell_test::fixture_dist());
  auto hashes = table.script_hashes();
  // html-in.js counts although it is served as text/html, and worker.mjs does not although it is
  // served as text/javascript: the name decides here, not the content type.
  ASSERT_EQ(hashes.size(), 2u);  // "/assets/app-1a2b.js", "/assets/html-in.js"; not ".mjs"
  // The single quotes belong to the value, as a Content-Security-Policy source expression needs
  // them. Editing either fixture script changes its digest.
  EXPECT_EQ(hashes[0], "'sha256-JQw+JvN2bmmrxc3/TAO/vSnFOb03ns/PoIIU+TYmylo='");
  EXPECT_EQ(hashes[1], "'sha256-jYL+NgF2RHTigId8zUkHOgjhsMwuniCFRbh5npnOVI0='");
}

TEST(AssetTable, DamagedStreamsAreRefused) {
  const std::uint8_t garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  EXPECT_FALSE(brotli_decompress(garbage).has_value());
}

// ---- the generator ----------------------------------------------------------------------------

namespace {

// Returns the status of std::system, 0 for success. The single quotes let paths contain spaces;
// the function name goes in unquoted. The output folder need not exist beforehand.
int run_generator(const fs::path& dir, const fs::path& prefix, const std::string& function) {
  std::string cmd = vantrel_test::built_program("embed_assets").string() + " '" + dir.string() +
                    "' '" + prefix.string() + "' " + function + " '" + prefix.string() + ".d' 5";
  return std::system(cmd.c_str());
}

}  // namespace

TEST(EmbedAssets, OutputDependsOnlyOnTheFolderAndNamesEveryInput) {
  vantrel_test::TempDir tmp;
  fs::copy(kFixture, tmp.path() / "dist", fs::copy_options::recursive);
  ASSERT_EQ(run_generator(tmp.path() / "dist", tmp.path() / "one/table", "ns::table"), 0);
  // The same content is read from a different folder, so equal outputs below show that the
  // location has no influence.
  ASSERT_EQ(run_generator(kFixture, tmp.path() / "two/table", "ns::table"), 0);

  EXPECT_EQ(read(tmp.path() / "one/table.cpp"), read(tmp.path() / "two/table.cpp"));
  EXPECT_EQ(read(tmp.path() / "one/table.S"), read(tmp.path() / "two/table.S"));
  const std::string cpp = read(tmp.path() / "one/table.cpp");
  EXPECT_EQ(cpp.find(tmp.path().string()), std::string::npos) << "no absolute paths";
  EXPECT_NE(cpp.find("namespace ns {"), std::string::npos);
  EXPECT_NE(cpp.find("const EmbeddedAssetSet& table()"), std::string::npos);
  // Entries in bytewise key order; names outside ASCII written as escapes.
  auto at = [&](const char* key) { return cpp.find(std::string("{\"") + key + "\""); };
  // Bytewise order puts 'L' (0x4C) before 'a' (0x61), and the space (0x20) in "/a b.txt" before
  // the 'b' (0x62) in "/about.html".
  EXPECT_LT(at("/LICENSE"), at("/a b.txt"));
  EXPECT_LT(at("/a b.txt"), at("/about.html"));
  EXPECT_LT(at("/assets/app-1a2b.js"), at("/index.html"));
  // The octal form of the six UTF-8 bytes E4 B8 AD E6 96 87. An octal escape ends after three
  // digits, so following characters cannot run into it.
  EXPECT_NE(cpp.find("\"/\\344\\270\\255\\346\\226\\207.txt\""), std::string::npos);

  // Every blob is its file, compressed by itself.
  auto blob = read(tmp.path() / "one/table_blobs/a0.br");
  // Blob a0 belongs to the first key in order, "/LICENSE".
  auto raw = brotli_decompress({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(text(*raw), read(kFixture / "LICENSE"));

  // The depfile names every file and every folder, so added files regenerate the table too.
  const std::string dep = read(tmp.path() / "one/table.d");
  EXPECT_TRUE(dep.starts_with((tmp.path() / "one/table.cpp").string() + ":"));
  // The space in "a b.txt" must be escaped with a backslash, or a make-style depfile would read
  // two names.
  for (const char* name : {"dist/index.html", "dist/assets/logo.png", "dist/a\\ b.txt"})
    EXPECT_NE(dep.find((tmp.path() / name).string()), std::string::npos) << name;
  // A folder's path is also the start of the paths of its files, so a plain search would always
  // succeed. Only a match followed by a space or line end counts as the folder itself.
  auto names = [&](const fs::path& p) {
    return dep.find(p.string() + " ") != std::string::npos ||
           dep.find(p.string() + "\n") != std::string::npos;
  };
  EXPECT_TRUE(names(tmp.path() / "dist"));
  EXPECT_TRUE(names(tmp.path() / "dist/assets"));
  EXPECT_TRUE(names(tmp.path() / "dist/docs"));

  // A changed file changes the table.
  std::ofstream(tmp.path() / "dist/one.txt") << "y";
  ASSERT_EQ(run_generator(tmp.path() / "dist", tmp.path() / "one/table", "ns::table"), 0);
  // The edit swaps one byte for another, so the length of one.txt stays the same and only its
  // content can cause the difference.
  EXPECT_NE(read(tmp.path() / "one/table.S"), read(tmp.path() / "two/table.S"));
}

TEST(EmbedAssets, AMissingFolderGivesAnEmptyTableWatchedThroughItsParent) {
  vantrel_test::TempDir tmp;
  ASSERT_EQ(run_generator(tmp.path() / "web/dist", tmp.path() / "out/table", "table"), 0);
  const std::string cpp = read(tmp.path() / "out/table.cpp");
  EXPECT_NE(cpp.find("kSet{nullptr, 0, nullptr, 0}"), std::string::npos);
  EXPECT_NE(cpp.find("const EmbeddedAssetSet& table()"), std::string::npos);
  // Neither "web" nor "web/dist" exists, so the depfile names the nearest folder that does. The
  // line end rules out a match on a longer path below it.
  EXPECT_NE(read(tmp.path() / "out/table.d").find(tmp.path().string() + "\n"), std::string::npos);
}
