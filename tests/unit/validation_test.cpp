/*
 * Unit tests for client-side asset validation, covering folder-structure rule matching, whole-tree
 * folder checks on temporary directories, thumbnail checks, asset-name patterns and template
 * validation. Each test builds inputs and calls one validation entry point. It then compares the
 * returned error list, message or JSON result, or the text of a thrown VeldraMgmtOperationError.
 * Template tests share one FakeAssociations whose association JSON is reassigned between calls, so
 * each expectation depends on the assignments made above it.
 */
#include "client/api/validation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "client/api/folder_structure_validator.hpp"
#include "client/exceptions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::api {
namespace {

namespace fs = std::filesystem;
namespace fsv = folder_structure_validator;
using job_attachments::Attribute;
using job_attachments::AttributeSource;
using job_attachments::AttributeType;
using testing::TempDir;
using testing::write_text;

using Strings = std::vector<std::string>;

// key_extension and file_extension are expected to differ. The key takes the lower-cased text
// after the last dot even across a slash, so "dir.v2/README" gives "v2/readme". The file extension
// stays empty there. A leading-dot name such as ".bashrc" gives a key but no file extension, and a
// trailing dot gives neither.
TEST(validation, extension_rules) {
  struct Case {
    const char* path;
    const char* key;
    const char* file;
  } cases[] = {
      {"dir.v2/README", "v2/readme", ""},
      {"archive.tar.gz", "gz", "gz"},
      {"photo.JPG", "jpg", "jpg"},
      {"/home/u/.bashrc", "bashrc", ""},
      {"a/..x", "x", ""},
      {"noext", "", ""},
      {"trailing.", "", ""},
  };
  for (const auto& c : cases) {
    // Streaming the path into each expectation names the failing case in the test output.
    EXPECT_EQ(fsv::key_extension(c.path), c.key) << c.path;
    EXPECT_EQ(fsv::file_extension(c.path), c.file) << c.path;
  }
}

// Each pattern is wrapped in a rule object holding only "path" and checked with rule_matches. The
// cases pin down several behaviours: "*" crosses slashes, "?" consumes one whole UTF-8 character,
// and "[!...]" negates a class. A "]" right after "[" is literal, and an unclosed "[" matches
// itself. Matching is case-sensitive, and an empty pattern matches nothing, not even an empty
// path.
TEST(validation, wildcard_patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.txt", "sub/a.txt", true},  // the star crosses "/"
      {"**/*.txt", "a/b/c.txt", true},
      {"**.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"?.md", "\xc3\xa9.md", true},  // one character, two bytes
      {"[ab].c", "b.c", true},
      {"[!ab].c", "b.c", false},
      {"[!ab].c", "x.c", true},
      {"[a-c]x", "cx", true},
      {"[]]x", "]x", true},
      {"a[b", "a[b", true},  // no closing bracket: literal
      {"Doc/*", "doc/a", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    Json rule = {{"path", c.pattern}};
    EXPECT_EQ(fsv::rule_matches(rule, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // A pathological pattern stays cheap (no exponential backtracking).
  std::string text(5000, 'a');
  // The text holds 5000 'a' and no 'b', so the match must fail. A matcher that retried every split
  // among eight stars would take far longer than the one-second bound measured here.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fsv::wildcard_match("*a*a*a*a*a*a*a*a*b", text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A rule ending in "/" is expected to match files at any depth below that directory, but not a
// sibling that merely shares the prefix ("docsextra/a"). A doubled trailing slash behaves like a
// single one, and a bare "/" matches only files directly at the root.
TEST(validation, directory_rules) {
  struct Case {
    const char* rule;
    const char* path;
    bool match;
  } cases[] = {
      {"docs/", "docs/a.pdf", true}, {"docs/", "docs/x/y.pdf", true},
      {"docs/", "README.md", false}, {"docs/", "docsextra/a", false},
      {"docs//", "docs/a", true},    {"/", "top.txt", true},
      {"/", "sub/top.txt", false},   {"a/b/", "a/b/c/d", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fsv::rule_matches(Json{{"path", c.rule}}, c.path), c.match)
        << c.rule << " ~ " << c.path;
  // A rule object without a "path" key is expected to match nothing.
  EXPECT_FALSE(fsv::rule_matches(Json::object(), "a"));
}

// One asset tree on disk per case; paths given relative to the tree's root.
struct FolderCase {
  const char* name;
  Strings files;  // created below the root
  Json rules;
  Strings inputs;  // relative inputs; empty = the root itself
  bool skip_required = false;
  // When true, the cases expect required rules to be skipped, including the summary error for a
  // tree with no judged files.
  bool is_update = false;
  // Extensions reported before any conformance error; "photo.JPG" against "jpg" shows the
  // comparison is lower-cased.
  Strings disallowed = {};
  // Exact ordered list of messages, so ordering between error kinds is part of each case.
  Strings expected;
};

TEST(validation, folder_structure_cases) {
  const Json docs_only = Json::array({{{"path", "docs/"}}});
  // Several cases encode ordering rules. Only the first matching rule judges a file, so "a.txt"
  // fails on the "*.txt" rule even though "*" would accept it. ".json" files and ".DS_Store" are
  // never judged. Conformance errors precede required-file errors, which precede
  // required-directory errors. When no judged file exists, the required rules collapse into one
  // summary sentence, with directory names shown without their trailing slash.
  FolderCase cases[] = {
      {"directory rule",
       {"docs/a.pdf", "docs/x/y.pdf", "README.md"},
       docs_only,
       {},
       false,
       false,
       {},
       {"File 'README.md' does not conform to permitted folder structure"}},
      {"first matching rule decides",
       {"a.txt", "b.md"},
       Json::array({{{"path", "*.txt"}, {"allowedFileTypes", {"md"}}}, {{"path", "*"}}}),
       {},
       false,
       false,
       {},
       {"File 'a.txt' does not conform to permitted folder structure"}},
      {"empty allowed list allows nothing",
       {"a.txt"},
       Json::array({{{"path", "*"}, {"allowedFileTypes", Json::array()}}}),
       {},
       false,
       false,
       {},
       {"File 'a.txt' does not conform to permitted folder structure"}},
      {"json and finder files never judged",
       {"docs/a.pdf", "meta.json", "x/.DS_Store"},
       docs_only,
       {},
       false,
       false,
       {},
       {}},
      {"required directory missing",
       {"top.txt"},
       Json::array({{{"path", "*"}}, {{"path", "models/"}, {"required", true}}}),
       {},
       false,
       false,
       {},
       {"Required directory 'models/' is missing"}},
      {"required directory satisfied at depth",
       {"models/v1/m.bin"},
       Json::array({{{"path", "models/"}, {"required", true}}}),
       {},
       false,
       false,
       {},
       {}},
      {"required file missing, ordered after conformance",
       {"b.bin"},
       Json::array(
           {{{"path", "*.txt"}, {"required", true}}, {{"path", "docs/"}, {"required", true}}}),
       {},
       false,
       false,
       {},
       {"File 'b.bin' does not conform to permitted folder structure",
        "Required file '*.txt' is missing", "Required directory 'docs/' is missing"}},
      {"no files at all: one summary error",
       {},
       Json::array({{{"path", "models/"}, {"required", true}}}),
       {},
       false,
       false,
       {},
       {"Required directories models are missing"}},
      {"no files: files and directories summary",
       {"only.json"},
       Json::array({{{"path", "*.txt"}, {"required", true}},
                    {{"path", "*.md"}, {"required", true}},
                    {{"path", "models/"}, {"required", true}}}),
       {},
       false,
       false,
       {},
       {"Required files *.txt, *.md and directories models are missing"}},
      {"no files: files only summary",
       {},
       Json::array({{{"path", "*.txt"}, {"required", true}}}),
       {},
       false,
       false,
       {},
       {"Required files *.txt are missing"}},
      {"update skips required rules",
       {"top.txt"},
       Json::array({{{"path", "*"}}, {{"path", "models/"}, {"required", true}}}),
       {},
       false,
       true,
       {},
       {}},
      {"update without files", {}, docs_only, {"__none__"}, false, true, {}, {}},
      {"skip_required without files",
       {},
       Json::array({{{"path", "models/"}, {"required", true}}}),
       {},
       true,
       false,
       {},
       {}},
      {"disallowed types come first, lower-cased",
       {"docs/photo.JPG", "z.txt"},
       docs_only,
       {},
       false,
       false,
       {"jpg"},
       {"File type 'jpg' is not allowed according to folder structure rules",
        "File 'z.txt' does not conform to permitted folder structure"}},
      {"no rules: nothing checked, not even types",
       {"photo.jpg"},
       Json::array(),
       {},
       false,
       false,
       {"jpg"},
       {}},
      {"single file input",
       {"docs/a.pdf", "other.txt"},
       docs_only,
       {"docs/a.pdf"},
       false,
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    // A fresh temporary tree per case keeps files from one case out of the next.
    TempDir dir;
    fs::create_directories(dir.path());
    for (const auto& file : c.files) {
      // Parent directories are created first because write_text is given nested paths such as
      // "docs/x/y.pdf".
      fs::create_directories((dir / file).parent_path());
      write_text(dir / file, "x");
    }
    Strings inputs;
    // An empty input list stands for the tree root, so most cases validate the whole tree.
    if (c.inputs.empty()) inputs.push_back(dir.path().string());
    for (const auto& input : c.inputs)
      if (input != "__none__") inputs.push_back((dir / input).string());
    // The root is passed separately from the inputs because error messages name files relative to
    // it, for example 'README.md' rather than an absolute path.
    auto errors = fsv::validate_folder_structure_collect_errors(
        inputs, dir.path().string(), c.rules, c.skip_required, c.is_update, c.disallowed);
    EXPECT_EQ(errors, c.expected) << c.name;
  }
}

// validate_folder_structure throws instead of returning a list, joining every message with a
// newline. The nonexistent "missing" input contributes no line to the expected text.
TEST(validation, folder_structure_raises_all_errors_joined) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  write_text(dir / "b.bin", "x");
  try {
    fsv::validate_folder_structure({dir.path().string(), (dir / "missing").string()},
                                   dir.path().string(), Json::array({{{"path", "docs/"}}}), false,
                                   false, {});
    // Reached only if no exception was thrown, which fails the test.
    FAIL() << "no error";
  } catch (const VeldraMgmtOperationError& error) {
    EXPECT_STREQ(error.what(),
                 "File 'a.bin' does not conform to permitted folder structure\n"
                 "File 'b.bin' does not conform to permitted folder structure");
  }
}

TEST(validation, thumbnail_checks) {
  TempDir dir;
  // Creates an empty file and then resizes it, so sizes up to about 16 MB are produced without
  // writing any content.
  auto sized = [&](const std::string& name, std::uintmax_t size) {
    write_text(dir / name, "");
    fs::resize_file(dir / name, size);
    return (dir / name).string();
  };
  // The expected wording lists the extensions in this fixed order, so the whole string must match
  // exactly.
  const std::string allowed = "Allowed extensions are {'.jpg', '.png', '.avif', '.jpeg', '.webp'}";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {sized("exact.PNG", 10485760), ""},
      {sized("small.webp", 10), ""},
      {sized("a.jpeg", 1), ""},
      {sized("over.png", 10485761),
       "Thumbnail file size exceeds the maximum allowed size of 10MB: 10.00MB selected."},
      {sized("big.jpg", 15 * 1048576 + 524288),
       "Thumbnail file size exceeds the maximum allowed size of 10MB: 15.50MB selected."},
      {sized("bad.gif", 10), "Nonvalid thumbnail file extension .gif. " + allowed},
      {sized("noext", 10), "Nonvalid thumbnail file extension . " + allowed},
      {sized("big.gif", 10485761),  // size is checked before the type
       "Thumbnail file size exceeds the maximum allowed size of 10MB: 10.00MB selected."},
      {(dir / "absent.png").string(), "Thumbnail file not found: " + (dir / "absent.png").string()},
  };
  // The expected values show a limit of 10485760 bytes (10 × 1048576) inclusive and a
  // case-insensitive extension check ("exact.PNG"). One byte over prints "10.00MB" because the
  // size is shown to two decimals; 15 × 1048576 + 524288 bytes prints "15.50MB". A name without an
  // extension reports ".", and "big.gif" shows size is judged before type.
  for (const auto& c : cases) EXPECT_EQ(validate_thumbnail(c.path), c.expected) << c.path;
  // A directory with an image extension is expected to fail as an unreadable image rather than as
  // a missing file.
  fs::create_directories(dir / "folder.png");
  EXPECT_TRUE(validate_thumbnail((dir / "folder.png").string())
                  .starts_with("Nonvalid or corrupted image file: "));
}

TEST(validation, asset_name_pattern_matches_whole_name) {
  // The pattern must cover the whole name, so "[A-Z]+" fails on "Site-01" although it matches its
  // prefix.
  EXPECT_FALSE(asset_name_matches("[A-Z]+", "Site-01"));
  EXPECT_TRUE(asset_name_matches("[A-Za-z]+-[0-9]+", "Site-01"));
  // Anchoring wraps the whole alternation, so neither "Site" nor "Site-01x" can match "Site-01".
  EXPECT_FALSE(asset_name_matches("Site|Site-01x", "Site-01"));  // alternation is anchored too
  // "caf" followed by the UTF-8 bytes of é must count as word characters for "\w+" to match.
  EXPECT_TRUE(asset_name_matches("\\w+", "caf\xc3\xa9"));
  try {
    asset_name_matches("([a-z", "x");
    FAIL();
  } catch (const VeldraMgmtOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("is not a valid regular expression"),
              std::string::npos);
  }
  auto start = std::chrono::steady_clock::now();
  try {
    // Nested alternation against 60 'a' and a final "!" makes a backtracking engine try
    // exponentially many splits. The call is expected to give up with a "too costly" error inside
    // one second.
    asset_name_matches("(a|aa)+", std::string(60, 'a') + "!");
    FAIL() << "catastrophic pattern finished";
  } catch (const VeldraMgmtOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("too costly"), std::string::npos) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A template configuration served by a fake association reader that counts its calls.
struct FakeAssociations {
  // The default empty object is what the template tests treat as "template not associated with the
  // project".
  Json association = Json::object();
  // Counted so tests can prove that early checks finish without reading any association.
  int calls = 0;
  // The returned callable captures this, so the fake must outlive the reader. It returns the
  // association as it is at call time, so reassigning it between runs changes later results.
  AssociationReader reader() {
    return [this](const std::string&, const std::string&) {
      ++calls;
      return association;
    };
  }
};

Attribute text_attribute(const std::string& name, const std::string& value) {
  return Attribute(name, AttributeSource::USER, AttributeType::STRING, value);
}

// JSON Schema accepting an array of objects that have both name and value and whose name is "site"
// or "owner"; the tests expect "site" and "owner" attributes to pass and "colour" to fail.
const Json NAME_SCHEMA = {{"type", "array"},
                          {"items",
                           {{"type", "object"},
                            {"properties", {{"name", {{"enum", {"site", "owner"}}}}}},
                            {"required", {"name", "value"}}}}};

// Returns the message of a VeldraMgmtOperationError, or an empty string when the call returns
// normally; any other exception propagates and fails the test.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const VeldraMgmtOperationError& error) {
    return error.what();
  }
  return "";
}

TEST(validation, contents_against_template_steps) {
  TempDir dir;
  write_text(dir / "a.txt", "x");
  write_text(dir / "b.exe", "x");
  write_text(dir / "scan.json", "x");
  // Two input files with an empty second list; scan.json shares the asset name and is expected to
  // be left out of the type and folder checks.
  AssetReferences inputs{{(dir / "a.txt").string(), (dir / "scan.json").string()}, {}};
  const Json project = {{"projectId", "p1"}, {"allowNonTemplatedAssets", false}};

  auto metadata = [](std::optional<std::string> name, std::optional<std::string> template_id) {
    job_attachments::AssetMetadata m;
    m.assetName = std::move(name);
    m.templateId = std::move(template_id);
    return m;
  };
  FakeAssociations fake;
  // When files is given it replaces the default inputs; existing is the template ID already
  // recorded on the asset.
  auto run = [&](const job_attachments::AssetMetadata& m, const Json& p,
                 std::optional<std::string> existing = std::nullopt, bool update = false,
                 const AssetReferences* files = nullptr) {
    return failure_of([&] {
      validate_contents_against_template(files ? *files : inputs, m, p, existing, nullptr, update,
                                         fake.reader());
    });
  };

  // Steps 1-5: no association is read.
  EXPECT_EQ(run(metadata(std::nullopt, std::nullopt), project), "");
  // With allowNonTemplatedAssets false, an asset without a template ID is rejected.
  EXPECT_EQ(run(metadata("scan", std::nullopt), project),
            "Asset creation requires an associated template.");
  // A project lacking allowNonTemplatedAssets allows an asset whose template ID is empty.
  EXPECT_EQ(run(metadata("scan", ""), Json{{"projectId", "p1"}}), "");  // default: allowed
  // A differing existing template is rejected; the expected message keeps its trailing space.
  EXPECT_EQ(run(metadata("scan", "t1"), project, "t0"), "Asset template t1 cannot be modified. ");
  EXPECT_EQ(run(metadata("scan", "t1"), Json{{"name", "x"}}),
            "Project ID is required for template validation.");
  EXPECT_EQ(fake.calls, 0);

  // The fake still returns the empty object, which counts as no association.
  EXPECT_EQ(run(metadata("scan", "t1"), project), "Template t1 not associated with project p1");
  fake.association = {{"templateId", "t1"}};  // associated, no configuration
  // An association without assetTemplateConfig passes, and an existing ID equal to the new one is
  // not a modification.
  EXPECT_EQ(run(metadata("scan", "t1"), project, "t1"), "");

  fake.association["assetTemplateConfig"] = {{"assetNameRegex", "[A-Z]+"}};
  EXPECT_EQ(run(metadata("scan", "t1"), project),
            "Asset name 'scan' does not conform to the configured pattern: [A-Z]+.");
  EXPECT_EQ(run(metadata("SCAN", "t1"), project), "");

  fake.association["assetTemplateConfig"] = {{"fileTypes", {{"disallowed", {"exe"}}}}};
  AssetReferences with_exe{{(dir / "a.txt").string(), (dir / "b.exe").string()}, {}};
  // The failing file is named by its full path here, unlike the relative names in folder-structure
  // errors.
  EXPECT_EQ(
      run(metadata("scan", "t1"), project, std::nullopt, false, &with_exe),
      "File " + (dir / "b.exe").string() + " is not allowed by the template t1 (disallowed type)");
  EXPECT_EQ(run(metadata("scan", "t1"), project), "");  // scan.json is the asset's own document

  fake.association["assetTemplateConfig"] = {
      {"permittedFolderStructure",
       {{{"path", "docs/"}}, {{"path", "models/"}, {"required", true}}}}};
  // Conformance and required-directory errors arrive joined by a newline; scan.json gets no
  // conformance error although no rule covers it.
  EXPECT_EQ(run(metadata("scan", "t1"), project),
            "File 'a.txt' does not conform to permitted folder structure\n"
            "Required directory 'models/' is missing");
  // On update the required rule is not checked.
  EXPECT_EQ(run(metadata("scan", "t1"), project, "t1", true),
            "File 'a.txt' does not conform to permitted folder structure");
}

TEST(validation, contents_against_template_attribute_schemas) {
  FakeAssociations fake;
  const Json project = {{"projectId", "p1"}};
  job_attachments::AssetMetadata m;
  m.assetName = "scan";
  m.templateId = "t1";
  m.metadataAttributes = {text_attribute("site", "north")};
  auto run = [&] {
    return failure_of([&] {
      validate_contents_against_template({}, m, project, std::nullopt, nullptr, false,
                                         fake.reader());
    });
  };
  // Only assetMetadataConfig is set, so the asset's own attributes are the only ones checked.
  fake.association = {{"assetTemplateConfig", {{"assetMetadataConfig", NAME_SCHEMA}}}};
  EXPECT_EQ(run(), "");

  m.metadataAttributes = {text_attribute("colour", "red")};
  {
    testing::LogCapture log;
    auto message = run();
    EXPECT_TRUE(message.starts_with(
        "Failed to validate asset metadata attributes with asset template attributes schema. "))
        << message;
    // The detail goes to the log, not the thrown message; note the double space in the expected
    // log text.
    EXPECT_NE(log.text().find("Asset Metadata Validation error  "), std::string::npos)
        << log.text();
  }
  // An integer "type" makes the schema itself invalid, which is expected to log a schema error
  // rather than a validation error.
  fake.association = {{"assetTemplateConfig", {{"assetMetadataConfig", {{"type", 12}}}}}};
  {
    testing::LogCapture log;
    EXPECT_TRUE(run().starts_with("Failed to validate asset metadata attributes"));
    EXPECT_NE(log.text().find("Asset Metadata Schema error : "), std::string::npos) << log.text();
  }

  // File attributes: each file's forms, the first failing file ends the check.
  m.metadataAttributes = {};
  fake.association = {{"assetTemplateConfig", {{"fileMetadataConfig", NAME_SCHEMA}}}};
  job_attachments::FileMetadata good, bad;
  good.metadataAttributes = std::vector<Attribute>{text_attribute("owner", "me")};
  bad.metadataAttributes = std::vector<Attribute>{text_attribute("colour", "red")};
  // A file mapped to nullopt has no attributes and is expected to pass.
  m.fileMetadata = job_attachments::FileMetadataMap{{"a.txt", good}, {"b.txt", std::nullopt}};
  EXPECT_EQ(run(), "");
  (*m.fileMetadata)["c.txt"] = bad;
  // LogCapture is scoped to the rest of the test, so it collects the log of the final run.
  testing::LogCapture log;
  EXPECT_TRUE(run().starts_with(
      "Failed to validate file metadata attributes with asset template attributes schema. "));
  EXPECT_NE(log.text().find("File Metadata Validation error  "), std::string::npos);
}

// Template validation by object keys instead of local files. The project check comes first here,
// so a missing project fails even with a template ID.
TEST(validation, asset_against_template_by_keys) {
  FakeAssociations fake;
  auto run = [&](const std::optional<std::string>& template_id, const std::optional<Json>& project,
                 const Strings& keys = {}) {
    return failure_of([&] {
      validate_asset_against_template("scan", keys, std::nullopt, template_id, project, nullptr,
                                      fake.reader());
    });
  };
  EXPECT_EQ(run("t1", std::nullopt), "Project configuration is required for validation.");
  EXPECT_EQ(run(std::nullopt, Json{{"projectId", "p"}, {"allowNonTemplatedAssets", false}}),
            "Asset creation requires an associated template.");
  EXPECT_EQ(run(std::nullopt, Json{{"projectId", "p"}}), "");
  EXPECT_EQ(run("t1", Json{{"name", "p"}}), "Project configuration missing 'projectId'.");
  // An empty template ID is not treated as absent in this entry point; it goes to the association
  // lookup, hence the double space in the message.
  EXPECT_EQ(run("", Json{{"projectId", "p"}}), "Template  not associated with project p");
  fake.association = {{"assetTemplateConfig",
                       {{"fileTypes", {{"disallowed", {"v2/readme", "exe"}}}},
                        {"permittedFolderStructure", {{{"path", "docs/"}, {"required", true}}}}}}};
  // "v2/readme" is disallowed through the key extension, so "p/dir.v2/README" is rejected while
  // "a.txt" passes.
  EXPECT_EQ(run("t1", Json{{"projectId", "p"}}, {"p/Data/a.txt", "p/dir.v2/README"}),
            "File p/dir.v2/README is not allowed by the template t1 (disallowed type)");
  // The required "docs/" rule is not enforced when validating by keys.
  EXPECT_EQ(run("t1", Json{{"projectId", "p"}}, {"x/a.txt"}), "");  // no folder check here
}

// validate_asset_structure reports through a valid/errors/warnings object instead of throwing.
// Missing project, template, configuration or rules produce warnings and a valid result, while a
// missing association is an error.
TEST(validation, asset_structure_results) {
  TempDir dir;
  fs::create_directories(dir / "one/docs");
  write_text(dir / "one/docs/a.pdf", "x");
  fs::create_directories(dir / "two");
  write_text(dir / "two/stray.txt", "x");
  const std::string one = (dir / "one").string(), two = (dir / "two").string();
  const Json rules = {{"permittedFolderStructure", {{{"path", "docs/"}}}}};

  struct Case {
    const char* name;
    Strings paths;
    std::optional<std::string> project, template_id;
    Json association;
    Json expected;
  } cases[] = {
      {"no paths",
       {},
       "p",
       "t",
       Json::object(),
       {{"valid", false},
        {"errors", {"No files or directories provided"}},
        {"warnings", Json::array()}}},
      {"no project",
       {one},
       std::nullopt,
       "t",
       Json::object(),
       {{"valid", true},
        {"errors", Json::array()},
        {"warnings", {"No project ID provided - skipping validation"}}}},
      {"no template",
       {one},
       "p",
       "",
       Json::object(),
       {{"valid", true},
        {"errors", Json::array()},
        {"warnings", {"No template specified - skipping validation"}}}},
      {"no association",
       {one},
       "p",
       "t",
       Json::object(),
       {{"valid", false},
        {"errors", {"Template t not associated with project p"}},
        {"warnings", Json::array()}}},
      {"no configuration",
       {one},
       "p",
       "t",
       {{"templateId", "t"}},
       {{"valid", true},
        {"errors", Json::array()},
        {"warnings", {"Template has no configuration"}}}},
      {"no rules",
       {one},
       "p",
       "t",
       {{"assetTemplateConfig", {{"assetNameRegex", "x"}}}},
       {{"valid", true},
        {"errors", Json::array()},
        {"warnings", {"Template has no folder structure requirements"}}}},
      {"only the first path is checked",
       {one, two},
       "p",
       "t",
       {{"assetTemplateConfig", rules}},
       {{"valid", true}, {"errors", Json::array()}, {"warnings", Json::array()}}},
      {"errors of the first path",
       {two, one},
       "p",
       "t",
       {{"assetTemplateConfig", rules}},
       {{"valid", false},
        {"errors", {"File 'stray.txt' does not conform to permitted folder structure"}},
        {"warnings", Json::array()}}},
  };
  for (const auto& c : cases) {
    FakeAssociations fake;
    fake.association = c.association;
    EXPECT_EQ(validate_asset_structure(c.paths, c.project, c.template_id, nullptr, fake.reader()),
              c.expected)
        << c.name;
  }
  // Simulates a reader failure; the thrown message is expected to come back as an error prefixed
  // "Validation failed: " rather than escaping.
  auto failing = [](const std::string&, const std::string&) -> Json {
    throw VeldraMgmtOperationError("service down");
  };
  EXPECT_EQ(validate_asset_structure({one}, "p", "t", nullptr, failing),
            (Json{{"valid", false},
                  {"errors", {"Validation failed: service down"}},
                  {"warnings", Json::array()}}));
}

}  // namespace
}  // namespace veldra::client::api
