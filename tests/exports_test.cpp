// The shared object exports exactly the interface of the public header,
// under its file name and run-time search path; the tools find it through
// a run path with no empty entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Names declared with the export macro in the header.
std::set<std::string> header_names() {
  std::ifstream in(QVN_HEADER);
  // Declarations only: the macro's own definition is no export.
  std::string header, line;
  while (std::getline(in, line)) {
    if (line.rfind('#', 0) != 0) header += line + "\n";
  }
  std::set<std::string> names;
  static const std::regex kDeclaration(R"(QVNML_API\s+([^;]*?)(\w+)\s*(\(|\[|;))");
  for (std::sregex_iterator it(header.begin(), header.end(), kDeclaration), end; it != end; ++it) {
    names.insert((*it)[2]);
  }
  return names;
}

std::set<std::string> exported_names() {
  std::set<std::string> names;
  std::istringstream out(run("nm -D --defined-only " QVN_LIBRARY));
  std::string address, type, name;
  while (out >> address >> type >> name) names.insert(name);
  return names;
}

TEST(Exports, ExactlyTheHeadersInterface) {
  std::set<std::string> header = header_names();
  ASSERT_GT(header.size(), 20u);
  EXPECT_EQ(exported_names(), header);
}

// The library's own calls of its exported functions are bound when it is
// linked: none goes through a PLT slot or a GOT entry that a program
// defining a function of the same name would fill.
TEST(Exports, OwnCallsBindInsideTheLibrary) {
  std::set<std::string> functions = header_names();
  functions.erase("globals");
  functions.erase("meminfo");
  std::istringstream relocations(run("readelf -rW " QVN_LIBRARY));
  std::string line;
  std::set<std::string> through_slots;
  static const std::regex kSlot(R"(R_X86_64_(JUMP_SLOT|GLOB_DAT)\s+\S+\s+(\w+))");
  while (std::getline(relocations, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kSlot) && functions.count(m[2]) != 0) through_slots.insert(m[2]);
  }
  EXPECT_EQ(through_slots, std::set<std::string>{});
  // The check sees the library's slots at all.
  EXPECT_NE(run("readelf -rW " QVN_LIBRARY).find("strlen"), std::string::npos);
}

TEST(Exports, FileNameAndRunPath) {
  EXPECT_EQ(std::string(QVN_LIBRARY).substr(std::string(QVN_LIBRARY).rfind('/') + 1),
            "lib_qvnsmi.so");
  const std::string dynamic = run("readelf -d " QVN_LIBRARY);
  EXPECT_NE(dynamic.find("Library runpath: [/usr/lib/x86_64-linux-gnu/qvngpu]"), std::string::npos)
      << dynamic;
  EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos);
  EXPECT_NE(dynamic.find("Shared library: [libpciaccess.so.0]"), std::string::npos);
  EXPECT_NE(dynamic.find("Library soname: [lib_qvnsmi.so]"), std::string::npos);
}

// The run path of each tool, as readelf shows it ("" when it has none).
std::string run_path(const std::string& binary) {
  const std::string dynamic = run("readelf -d " + binary);
  const std::string label = "Library runpath: [";
  const size_t begin = dynamic.find(label);
  if (begin == std::string::npos) return "";
  const size_t end = dynamic.find(']', begin);
  return dynamic.substr(begin + label.size(), end - begin - label.size());
}

// An empty entry (a leading or trailing ':', or '::') is the working
// directory to the loader: every start would probe it for each library.
TEST(Exports, ToolsRunPathsNameOnlyTheLibrarysDirectory) {
  const struct {
    const char* binary;
    std::string run_path;
  } tools[] = {
      {QVNSMI_BINARY, QVN_LIBRARY_DIR},
      {QVNSMI_EXPORTER_BINARY, QVN_LIBRARY_DIR},
      {QVNSMI_INSTALLED, QVN_TOOLS_INSTALL_RPATH},
      {QVNSMI_EXPORTER_INSTALLED, QVN_TOOLS_INSTALL_RPATH},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.binary);
    EXPECT_EQ(run_path(tool.binary), tool.run_path);
    const std::string dynamic = run("readelf -d " + std::string(tool.binary));
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos);
    // The terminal library is loaded by qvnsmi top alone, when it starts.
    EXPECT_EQ(dynamic.find("libncurses"), std::string::npos);
    EXPECT_EQ(dynamic.find("libtinfo"), std::string::npos);
  }
}

}  // namespace
