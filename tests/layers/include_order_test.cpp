// The modules of src/ form layers (README, "Layout"): a module includes only its own headers
// and those of the modules it declares, and it declares only modules of lower layers. The
// build writes each module's layer and declared modules to generated/module_layers.txt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A module may use only modules whose layer number is strictly smaller, so two modules of the same
// layer can't use each other.
struct Module {
  int layer = 0;
  std::set<std::string> declared;
};
using Modules = std::map<std::string, Module>;

// Lines "name layer dep dep ...".
Modules read_modules(const fs::path& file) {
  // A file that can't be opened gives an empty map, not an error. The caller has to check for
  // that, because an empty map also yields no faults.
  Modules modules;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, dep;
    Module m;
    // A line without a name followed by a number, such as a blank one, is skipped.
    if (!(words >> name >> m.layer)) continue;
    while (words >> dep) m.declared.insert(dep);
    modules[name] = std::move(m);
  }
  return modules;
}

// What breaks the rule, one line each: a declared module that is not lower, an include of a
// module that is not declared (or not lower).
std::vector<std::string> layer_faults(const fs::path& src, const Modules& modules) {
  std::vector<std::string> faults;
  for (const auto& [name, m] : modules) {
    for (const auto& dep : m.declared) {
      auto it = modules.find(dep);
      // The comparison is >=, so declaring a neighbour in the same layer is a fault too. A
      // declared name that has no line of its own is passed over.
      if (it != modules.end() && it->second.layer >= m.layer)
        faults.push_back(name + " declares " + dep + ", which is not in a lower layer");
    }
  }
  // Captures the first folder of the path: "low/a.hpp" gives low, while <string> has no slash and
  // doesn't match. The # must be the first thing on the line after blanks, so an include behind //
  // is not seen.
  static const std::regex include_line(R"(^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/)");
  static const std::set<std::string> code{".cpp", ".hpp", ".h", ".c", ".cc"};
  for (const auto& [name, m] : modules) {
    // The directory iterator throws on a path that doesn't exist, so a listed module without a
    // folder is left out here.
    if (!fs::is_directory(src / name)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(src / name)) {
      if (!entry.is_regular_file() || !code.count(entry.path().extension().string())) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        const std::string used = match[1];
        auto it = modules.find(used);
        // A module's own headers pass, and so does a first folder that is no module, like gtest in
        // <gtest/gtest.h>.
        if (used == name || it == modules.end()) continue;
        const std::string where =
            fs::relative(entry.path(), src).string() + ":" + std::to_string(number);
        // The layer is tested first, so one include line gives at most one fault: an upward
        // include that is also undeclared is reported only as upward.
        if (it->second.layer >= m.layer)
          faults.push_back(where + " includes " + used + ", which is not in a lower layer");
        else if (!m.declared.count(used))
          faults.push_back(where + " includes " + used + ", which " + name + " does not declare");
      }
    }
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Layers, EveryModuleIncludesOnlyTheLowerModulesItDeclares) {
  const char* source = std::getenv("VANTRELO_SOURCE_DIR");
  const char* binary = std::getenv("VANTRELO_BINARY_DIR");
  ASSERT_TRUE(source && binary);
  Modules modules = read_modules(fs::path(binary) / "generated" / "module_layers.txt");
  // Without this check an empty list would pass the test with no faults, and the [] lookups below
  // would insert modules of layer 0.
  ASSERT_TRUE(modules.count("util") && modules.count("main")) << "no module list";
  EXPECT_LT(modules["util"].layer, modules["main"].layer);
  auto faults = layer_faults(fs::path(source) / "src", modules);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(Layers, ClimbingAndUndeclaredIncludesAreFound) {
  vantrelo::testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel) << text;
  };
  // top declares mid but not low. Declarations don't carry through, which is why top/b.cpp below
  // is at fault for including low even though low is two layers down.
  Modules modules{{"low", {0, {}}}, {"mid", {1, {"low"}}}, {"top", {2, {"mid"}}}};
  write("low/a.hpp", "#pragma once\n#include <string>\n#include \"low/b.hpp\"\n");
  write("mid/a.cpp", "#include \"mid/a.hpp\"\n#include \"low/a.hpp\"\n// #include \"top/x.hpp\"\n");
  write("top/a.cpp", "#include \"mid/a.hpp\"\n#include \"unknown/z.hpp\"\n");
  write("top/notes.md", "#include \"top/a.hpp\"\n");
  EXPECT_TRUE(layer_faults(src, modules).empty()) << joined(layer_faults(src, modules));

  struct Case {
    std::string file, text, fault;
  };
  const Case cases[] = {
      {"low/c.cpp", "#include \"mid/a.hpp\"\n",
       "low/c.cpp:1 includes mid, which is not in a lower layer"},
      {"low/sub/d.hpp", "\n  #  include <top/a.hpp>\n",
       "low/sub/d.hpp:2 includes top, which is not in a lower layer"},
      {"top/b.cpp", "#include \"low/a.hpp\"\n",
       "top/b.cpp:1 includes low, which top does not declare"},
  };
  for (const auto& c : cases) {
    write(c.file, c.text);
    EXPECT_EQ(layer_faults(src, modules), std::vector<std::string>{c.fault}) << c.file;
    // Each bad file goes again before the next case, since the comparison expects exactly one
    // fault.
    fs::remove(src / c.file);
  }
  // No file of mid really includes top, so this fault comes from the declarations alone.
  modules["mid"].declared.insert("top");
  EXPECT_EQ(layer_faults(src, modules),
            std::vector<std::string>{"mid declares top, which is not in a lower layer"});
}

}  // namespace
