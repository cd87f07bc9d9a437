// The two Windows libraries as built: their export and import tables read
// from the files, and the driver attached by the platform's own loader.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffd.h"
#include "kel_test_util.h"

namespace {

std::string exe_dir() {
  char buf[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string p(buf, n);
  return p.substr(0, p.find_last_of("\\/") + 1);
}

// The libraries as shipped (build-win/bin), not the copies beside the tests.
std::string shipped(const std::string &name) { return exe_dir() + "..\\..\\bin\\" + name; }

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The export and import tables of a PE32+ file, read from its bytes.
class PeFile {
 public:
  explicit PeFile(const std::string &path) : bytes_(keltest::read_bytes(path)) {
    const auto *dos = at<IMAGE_DOS_HEADER>(0);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) throw std::runtime_error("no MZ header");
    nt_ = at<IMAGE_NT_HEADERS64>(static_cast<size_t>(dos->e_lfanew));
    if (nt_->Signature != IMAGE_NT_SIGNATURE || nt_->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
      throw std::runtime_error("not PE32+");
  }

  struct Exports {
    DWORD base = 0;
    DWORD functions = 0;
    std::set<std::string> names;
  };
  Exports exports() const {
    Exports e;
    const auto &d = nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (d.Size == 0) return e;
    const auto *dir = at<IMAGE_EXPORT_DIRECTORY>(offset(d.VirtualAddress));
    e.base = dir->Base;
    e.functions = dir->NumberOfFunctions;
    for (DWORD i = 0; i < dir->NumberOfNames; ++i)
      e.names.insert(text(*at<DWORD>(offset(dir->AddressOfNames) + 4 * i)));
    return e;
  }

  // Per imported library (upper case): the names imported, and the
  // ordinals imported without a name.
  struct Imports {
    std::set<std::string> names;
    std::set<unsigned> ordinals;
  };
  std::map<std::string, Imports> imports() const {
    std::map<std::string, Imports> out;
    const auto &d = nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (size_t off = offset(d.VirtualAddress);; off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      const auto *imp = at<IMAGE_IMPORT_DESCRIPTOR>(off);
      if (imp->Name == 0) break;
      Imports &lib = out[upper(text(imp->Name))];
      const DWORD thunks = imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk;
      for (size_t t = offset(thunks);; t += 8) {
        const ULONGLONG v = *at<ULONGLONG>(t);
        if (v == 0) break;
        if (v & IMAGE_ORDINAL_FLAG64) lib.ordinals.insert(static_cast<unsigned>(v & 0xFFFF));
        else lib.names.insert(text(static_cast<DWORD>(v) + 2));  // behind the hint
      }
    }
    return out;
  }

 private:
  template <class T>
  const T *at(size_t off) const {
    if (off + sizeof(T) > bytes_.size()) throw std::runtime_error("offset outside the file");
    return reinterpret_cast<const T *>(bytes_.data() + off);
  }
  size_t offset(DWORD rva) const {
    const auto *sec = IMAGE_FIRST_SECTION(nt_);
    for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i, ++sec) {
      const DWORD size = std::max(sec->Misc.VirtualSize, sec->SizeOfRawData);
      if (rva >= sec->VirtualAddress && rva < sec->VirtualAddress + size)
        return rva - sec->VirtualAddress + sec->PointerToRawData;
    }
    throw std::runtime_error("address outside every section");
  }
  std::string text(DWORD rva) const {
    const size_t off = offset(rva);
    const char *p = reinterpret_cast<const char *>(bytes_.data() + off);
    return std::string(p, strnlen(p, bytes_.size() - off));
  }

  std::vector<uint8_t> bytes_;
  const IMAGE_NT_HEADERS64 *nt_;
};

// What the two libraries may need besides each other: the system's own.
const std::set<std::string> kSystemLibraries = {"KERNEL32.DLL", "MSVCRT.DLL", "WINMM.DLL", "RPCRT4.DLL",
                                                "ADVAPI32.DLL"};

TEST(DriverLibrary, ExportsOnlyTheTableAndTheLibraryEntry) {
  const auto e = PeFile(shipped("DUVUREVI.DLL")).exports();
  EXPECT_EQ(e.names, (std::set<std::string>{"DllMain", "FFD_Function_Table"}));
  EXPECT_EQ(e.functions, 2u);
}

TEST(DriverLibrary, ImportsTheSevenTraceCallsByOrdinalOnly) {
  const auto imports = PeFile(shipped("DUVUREVI.DLL")).imports();
  ASSERT_TRUE(imports.count("VAZURIV.DLL"));
  const auto &trace = imports.at("VAZURIV.DLL");
  EXPECT_TRUE(trace.names.empty());
  EXPECT_EQ(trace.ordinals, (std::set<unsigned>{2, 3, 4, 5, 6, 7, 8}));
}

TEST(DriverLibrary, NeedsNothingButTheTraceLibraryAndTheSystem) {
  for (const auto &[lib, imp] : PeFile(shipped("DUVUREVI.DLL")).imports()) {
    if (lib == "VAZURIV.DLL") continue;
    EXPECT_TRUE(kSystemLibraries.count(lib)) << lib;
  }
  // The multimedia file services come from the platform's own library.
  const auto imports = PeFile(shipped("DUVUREVI.DLL")).imports();
  ASSERT_TRUE(imports.count("WINMM.DLL"));
  EXPECT_TRUE(imports.at("WINMM.DLL").names.count("mmioOpenA"));
}

// The seven calls by ordinals 2 to 8 without names; the optional calls,
// which a driver looks up by name, at 12 to 14.
TEST(TraceLibrary, ExportsTheSevenCallsByOrdinalAndTheOptionalOnesByName) {
  const auto e = PeFile(shipped("VAZURIV.DLL")).exports();
  EXPECT_EQ(e.names, (std::set<std::string>{"LogActive", "LogHold", "LogRelease"}));
  EXPECT_EQ(e.base, 2u);
  EXPECT_EQ(e.functions, 13u);
  for (const auto &[lib, imp] : PeFile(shipped("VAZURIV.DLL")).imports())
    EXPECT_TRUE(kSystemLibraries.count(lib)) << lib;
}

TEST(TraceLibrary, EveryOrdinalResolvesWhenLoaded) {
  HMODULE lib = LoadLibraryExA(shipped("VAZURIV.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(lib, nullptr) << GetLastError();
  for (unsigned ord = 2; ord <= 8; ++ord)
    EXPECT_NE(GetProcAddress(lib, MAKEINTRESOURCEA(ord)), nullptr) << "ordinal " << ord;
  EXPECT_EQ(GetProcAddress(lib, "LogInit"), nullptr);
  for (const char *name : {"LogActive", "LogHold", "LogRelease"})
    EXPECT_NE(GetProcAddress(lib, name), nullptr) << name;
  FreeLibrary(lib);
}

// The platform's loader calls DllMain itself: the table is filled on
// attach, every handle check answers as on any other platform.
TEST(DriverLibrary, TheLoaderAttachesItAndTheTableAnswers) {
  keltest::Driver d;
  const auto *slots = reinterpret_cast<void *const *>(&d.table());
  for (int i = 0; i < FFD_FUNCTION_TABLE_SLOTS; ++i) {
    if (i == 22) EXPECT_EQ(slots[i], nullptr);
    else EXPECT_NE(slots[i], nullptr) << "slot " << i;
  }
  EXPECT_EQ(d->FFDClose(nullptr), FFD_INVALID_HANDLE);
  uint32_t pos = 0xABCD;
  EXPECT_EQ(d->FFDGetCurrentPos(reinterpret_cast<FFD_HANDLE>(0x10), &pos), FFD_INVALID_HANDLE);
  EXPECT_EQ(pos, 0xABCDu);
}

}  // namespace
