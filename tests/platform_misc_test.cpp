// The platform layer's other services: the errno mapping, environment and
// path queries with their buffer rules, path splitting, UUIDs, owner-only
// security descriptors, heap and anonymous mappings, free disk space, and
// fault injection at the seam.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../platform/src/internal.h"
#include "kel_test_util.h"
#include "winlayer.h"
#include "winlayer_test.h"

namespace {

using keltest::TempDir;

// Sets or unsets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  // The name is kept as a bare pointer, so the string it points to must outlive the object. The
  // tests pass literals and table entries, which do.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv need not stay valid after setenv or unsetenv.
    if (const char *old = getenv(name)) old_ = old;
    // Null removes the variable, while "" sets it to an empty value. The two are distinct cases,
    // and the tests below use both.
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty optional means the variable did not exist before, so it is removed again. A variable
  // that was present but empty comes back as empty.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

TEST(ErrnoMapping, Table) {
  struct Case {
    int err;
    DWORD error;
  } cases[] = {
      {0, NO_ERROR},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EROFS, ERROR_WRITE_PROTECT},
      {EEXIST, ERROR_FILE_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},
      {EDQUOT, ERROR_DISK_FULL},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {EBUSY, ERROR_SHARING_VIOLATION},
      {EAGAIN, ERROR_LOCK_VIOLATION},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ERROR_INVALID_HANDLE},
      {ELOOP, ERROR_BAD_PATHNAME},
      {EIO, ERROR_GEN_FAILURE},
  };
  // The errno number is printed on failure because several rows share one expected error, so the
  // error alone would not identify the row.
  for (const Case &c : cases) EXPECT_EQ(kelplat::error_from_errno(c.err), c.error) << c.err;
}

// A successful call answers the length without the terminating zero, and a too small buffer gets
// the needed size with it. For "12345", size 6 answers 5 and size 5 answers 6.
TEST(GetEnvironmentVariable, BufferRules) {
  ScopedEnv set("KELPLAT_TEST_VAR", "12345");
  ScopedEnv empty("KELPLAT_TEST_EMPTY", "");
  ScopedEnv unset("KELPLAT_TEST_UNSET", nullptr);
  struct Case {
    const char *name;
    DWORD size;
    DWORD result;
    const char *content;  // null: buffer untouched
  } cases[] = {
      {"KELPLAT_TEST_VAR", 6, 5, "12345"},
      {"KELPLAT_TEST_VAR", 5, 6, nullptr},  // no room for the zero
      {"KELPLAT_TEST_VAR", 0, 6, nullptr},
      {"KELPLAT_TEST_EMPTY", 1, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
    char buf[8];
    // The fill has no terminating zero, so an untouched buffer reads back as exactly eight '#'
    // characters. The strnlen bound below keeps that read inside the array.
    memset(buf, '#', sizeof buf);
    SetLastError(1234);
    EXPECT_EQ(GetEnvironmentVariableA(c.name, buf, c.size), c.result);
    EXPECT_EQ(std::string(buf, strnlen(buf, sizeof buf)), c.content ? c.content : std::string(8, '#'));
    // An empty variable answers 0, the same number as a missing one, so the last error has to tell
    // them apart: NO_ERROR here, ERROR_ENVVAR_NOT_FOUND for the unset name. Results other than 0
    // must leave the 1234 in place.
    EXPECT_EQ(GetLastError(), c.result == 0 ? NO_ERROR : 1234u);
  }
  EXPECT_EQ(GetEnvironmentVariableA("KELPLAT_TEST_UNSET", nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

// The current directory belongs to the whole process, so it is saved and put back around each
// test. TearDown runs before the members are destroyed, so the process has left the temporary
// directory by the time dir goes away.
class FullPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved = buf;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(saved.c_str()), 0); }
  TempDir dir;
  std::string saved;
};

// None of these names has to exist, since the answer comes from the text alone. In
// "sub/./x/../a.wav" the "." drops out and "x/.." cancels, and in "/a/../../c" the second ".."
// stays at the root. A trailing slash is kept and means there is no name part.
TEST_F(FullPath, ResolvesMissingFilesByText) {
  struct Case {
    const char *input;
    std::string full;
    const char *filePart;  // null: no name part
  } cases[] = {
      {"missing.wav", dir.path() + "/missing.wav", "missing.wav"},
      {"sub/./x/../a.wav", dir.path() + "/sub/a.wav", "a.wav"},
      {"/no//such/dir/b.wav", "/no/such/dir/b.wav", "b.wav"},
      {"/a/../../c", "/c", "c"},
      {"sub/", dir.path() + "/sub/", nullptr},
      {"/", "/", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    char buf[MAX_PATH];
    // Starting from a non-null value shows that the null expected for "sub/" and "/" was really
    // written by the call.
    char *part = buf;  // must be overwritten
    DWORD len = GetFullPathNameA(c.input, sizeof buf, buf, &part);
    ASSERT_EQ(len, c.full.size());
    EXPECT_EQ(std::string(buf), c.full);
    if (c.filePart) {
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(std::string(part), c.filePart);
      // The name part must point into the caller's buffer and not at a copy. For "/c" the length
      // is 2 and the name is 1 long, so the pointer is buf + 1.
      EXPECT_EQ(part, buf + c.full.size() - strlen(c.filePart));
    } else {
      EXPECT_EQ(part, nullptr);
    }
  }
}

TEST_F(FullPath, SmallBufferGetsTheNeededSize) {
  const std::string full = dir.path() + "/name.wav";
  // The second size equals the length of the text, which is one byte short once the terminating
  // zero is counted.
  for (DWORD size : {DWORD(0), DWORD(full.size())}) {
    char buf[MAX_PATH];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetFullPathNameA("name.wav", size, buf, nullptr), full.size() + 1);
    EXPECT_EQ(buf[0], '#');
  }
  // A null buffer is fine with size 0, so a caller can ask for the size first and allocate
  // afterwards. The last call below then passes exactly that size and succeeds.
  EXPECT_EQ(GetFullPathNameA("name.wav", 0, nullptr, nullptr), full.size() + 1);
  char buf[MAX_PATH];
  EXPECT_EQ(GetFullPathNameA("name.wav", static_cast<DWORD>(full.size() + 1), buf, nullptr), full.size());
}

TEST_F(FullPath, RefusesEmptyAndTooLongNames) {
  char buf[MAX_PATH];
  // MAX_PATH characters leave no room for the terminating zero, even before the current directory
  // is put in front.
  const std::string tooLong(MAX_PATH, 'x');
  for (const std::string &input : {std::string(), tooLong}) {
    EXPECT_EQ(GetFullPathNameA(input.c_str(), sizeof buf, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }
}

// The temporary directory is answered with one trailing slash whether or not the variable has it,
// and the system directory without one. An empty TMPDIR counts as unset and gives the default.
TEST(DirectoryQueries, TempAndSystemDirectories) {
  struct Case {
    const char *variable;
    const char *value;
    std::string expected;
  } cases[] = {
      {"TMPDIR", "/var/spool", "/var/spool/"},
      {"TMPDIR", "/var/spool/", "/var/spool/"},
      {"TMPDIR", nullptr, "/tmp/"},
      {"TMPDIR", "", "/tmp/"},
      {"KEL_SYSTEM_DIR", "/opt/kel/", "/opt/kel"},
      {"KEL_SYSTEM_DIR", nullptr, "/etc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    ScopedEnv env(c.variable, c.value);
    // The two functions take buffer and size in opposite order. The lambda hides this so that each
    // row runs through the same checks.
    auto query = [&](char *buf, DWORD size) -> DWORD {
      return strcmp(c.variable, "TMPDIR") == 0 ? GetTempPathA(size, buf) : GetSystemDirectoryA(buf, size);
    };
    char buf[MAX_PATH];
    EXPECT_EQ(query(buf, sizeof buf), c.expected.size());
    EXPECT_EQ(std::string(buf), c.expected);
    memset(buf, '#', sizeof buf);
    // A size equal to the text length lacks room for the zero. For "/tmp/" size 5 must answer 6
    // and leave the buffer alone.
    EXPECT_EQ(query(buf, static_cast<DWORD>(c.expected.size())), c.expected.size() + 1);
    EXPECT_EQ(buf[0], '#');
  }
}

struct Split {
  std::string drive, dir, fname, ext;
};

Split split(const char *path) {
  char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
  // This has to be EXPECT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(_splitpath_s(path, drive, sizeof drive, dir, sizeof dir, fname, sizeof fname, ext, sizeof ext),
            0);
  return {drive, dir, fname, ext};
}

// The directory runs through the last slash, and the extension starts at the last dot after it. So
// "a.b.c" gives "a.b" and ".c", the dot in "/data.d/file" is ignored, and ".bashrc" is all
// extension with an empty name. The drive stays empty for all of these paths.
TEST(SplitPath, Parts) {
  struct Case {
    const char *path;
    const char *dir, *fname, *ext;
  } cases[] = {
      {"/data/rec/file.wav", "/data/rec/", "file", ".wav"},
      {"file.wav", "", "file", ".wav"},
      {"/data/rec/", "/data/rec/", "", ""},
      {"/data/a.b.c", "/data/", "a.b", ".c"},
      {"/data.d/file", "/data.d/", "file", ""},
      {"/data/.DIR", "/data/", "", ".DIR"},
      {".bashrc", "", "", ".bashrc"},
      {"name.", "", "name", "."},
      {"", "", "", ""},
      {"/", "/", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Split s = split(c.path);
    EXPECT_EQ(s.drive, "");
    EXPECT_EQ(s.dir, c.dir);
    EXPECT_EQ(s.fname, c.fname);
    EXPECT_EQ(s.ext, c.ext);
  }
}

TEST(SplitPath, OnlyWantedPartsMayBeNull) {
  char dir[_MAX_DIR];
  // A null buffer with size 0 means the part is not wanted, and the other parts are still filled
  // in.
  EXPECT_EQ(_splitpath_s("/a/b.c", nullptr, 0, dir, sizeof dir, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(dir, "/a/");
  strcpy(dir, "x");
  // Null with a nonzero size is a contradiction, not a part left out. The call fails and also
  // empties the valid directory buffer, which the "x" put there beforehand makes visible.
  EXPECT_EQ(_splitpath_s("/a/b.c", nullptr, 0, dir, sizeof dir, nullptr, 5, nullptr, 0), EINVAL);
  EXPECT_STREQ(dir, "");
  EXPECT_EQ(_splitpath_s(nullptr, nullptr, 0, dir, sizeof dir, nullptr, 0, nullptr, 0), EINVAL);
}

TEST(SplitPath, PartTooLongForItsBufferEmptiesAll) {
  // "/ab/" needs 5, "name" 5, ".ext" 5: each case has one buffer one short.
  struct Case {
    size_t dirSize, nameSize, extSize;
  } cases[] = {{4, 5, 5}, {5, 4, 5}, {5, 5, 4}, {5, 5, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.dirSize) + "/" + std::to_string(c.nameSize) + "/" +
                 std::to_string(c.extSize));
    // The buffers start non-empty so that emptying them shows. The arrays are larger than the
    // sizes passed, so it is the passed size that sets the limit.
    char drive[_MAX_DRIVE] = "x", dir[8] = "x", fname[8] = "x", ext[8] = "x";
    // Only the last row fits. The others must fail as a whole: with sizes 5, 5, 4 the directory
    // and name would fit, yet they come back empty too.
    bool fits = c.dirSize == 5 && c.nameSize == 5 && c.extSize == 5;
    // Cleared first so that the ERANGE checked below can only come from this call.
    errno = 0;
    int rc =
        _splitpath_s("/ab/name.ext", drive, sizeof drive, dir, c.dirSize, fname, c.nameSize, ext, c.extSize);
    EXPECT_EQ(rc, fits ? 0 : ERANGE);
    EXPECT_STREQ(dir, fits ? "/ab/" : "");
    EXPECT_STREQ(fname, fits ? "name" : "");
    EXPECT_STREQ(ext, fits ? ".ext" : "");
    EXPECT_STREQ(drive, "");
    if (!fits) {
      EXPECT_EQ(errno, ERANGE);
    }
  }
}

TEST(Uuid, RandomVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID id{};
    ASSERT_EQ(UuidCreate(&id), RPC_S_OK);
    // The version is in the top four bits of Data3. A value such as 0x4abc shifted right by 12
    // leaves 4.
    EXPECT_EQ(id.Data3 >> 12, 4);
    // The variant is in the top two bits, which must be 10 in binary, so the byte lies between
    // 0x80 and 0xbf. For example, 0x9c & 0xc0 is 0x80.
    EXPECT_EQ(id.Data4[0] & 0xc0, 0x80);
    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToStringA(&id, &text), RPC_S_OK);
    std::string s(reinterpret_cast<char *>(text));
    ASSERT_EQ(s.size(), 36u);
    for (size_t k = 0; k < s.size(); ++k) {
      // The digit groups are 8, 4, 4, 4 and 12 long, which puts the hyphens at these indexes and
      // makes 36 characters in total.
      bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
      EXPECT_TRUE(hyphen ? s[k] == '-' : isxdigit(s[k]) && !isupper(s[k])) << s;
    }
    // Index 14 follows the second hyphen, so it is the top digit of Data3, the version seen above
    // in binary form.
    EXPECT_EQ(s[14], '4');
    // The first group is Data1 written as a number, highest digit first, and not its bytes in
    // memory order.
    EXPECT_EQ(strtoul(s.substr(0, 8).c_str(), nullptr, 16), id.Data1);
    seen.insert(s);
    // The caller owns the string and gives it back here. The call takes the address of the pointer
    // so that it can set it to null.
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 64 of them points to a broken
  // generator and not to chance.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SecurityDescriptor, OnlyTheOwnerOnlyFormIsAccepted) {
  struct Case {
    const char *sddl;
    DWORD revision;
    bool accepted;
  };
  const Case cases[] = {
      {"D:P(A;;GA;;;OW)", SDDL_REVISION_1, true},
      {"D:P(A;;GA;;;OW)", 2, false},
      {"D:(A;;GA;;;OW)", SDDL_REVISION_1, false},   // not protected: inherits
      {"D:P(A;;GA;;;WD)", SDDL_REVISION_1, false},  // everyone
      {"D:P(A;;GA;;;OW)(A;;GR;;;WD)", SDDL_REVISION_1, false},
      {"", SDDL_REVISION_1, false},
      {nullptr, SDDL_REVISION_1, false},
  };
  for (const Case &c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    // Reset in each round, so a refused row cannot pass on the error left by the row before it.
    SetLastError(0);
    const BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, c.revision, &sd, &size);
    EXPECT_EQ(ok != FALSE, c.accepted) << (c.sddl ? c.sddl : "(null)");
    if (ok) {
      EXPECT_NE(sd, nullptr);
      EXPECT_GT(size, 0u);
      // LocalFree answers null on success and hands back its argument on failure, the reverse of
      // most success tests.
      EXPECT_EQ(LocalFree(sd), nullptr);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
  }
  int not_a_descriptor = 0;
  // A pointer that did not come from the layer is refused and returned unchanged, while null below
  // is accepted as nothing to free.
  EXPECT_EQ(LocalFree(&not_a_descriptor), &not_a_descriptor);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(SecurityDescriptor, OwnerOnlyFilesAreCreatedWithModeSixHundred) {
  TempDir dir;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;OW)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  // Attributes that carry no descriptor must act like no attributes at all, so the "empty" row
  // expects the same mode as "plain".
  SECURITY_ATTRIBUTES no_descriptor{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  struct Case {
    const char *name;
    SECURITY_ATTRIBUTES *attributes;
    DWORD disposition;
    mode_t mode;
  };
  const Case cases[] = {
      {"new", &owner_only, CREATE_NEW, 0600},          {"always", &owner_only, CREATE_ALWAYS, 0600},
      {"open_always", &owner_only, OPEN_ALWAYS, 0600}, {"plain", nullptr, CREATE_NEW, 0666},
      {"empty", &no_descriptor, CREATE_NEW, 0666},
  };
  // The umask would take bits away from the requested mode: with 022, 0666 would show up as 0644.
  // It applies to the whole process, so the old value is put back after the loop.
  const mode_t old_umask = umask(0);
  for (const Case &c : cases) {
    HANDLE h = CreateFileA(dir.file(c.name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, c.attributes,
                           c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(stat(dir.file(c.name).c_str(), &st), 0) << c.name;
    // The mask drops the file type bits of st_mode but keeps setuid, setgid and sticky, so a stray
    // one of those would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
  }
  umask(old_umask);
  // The descriptor is freed only after the last CreateFileA, because owner_only merely points to
  // it.
  EXPECT_EQ(LocalFree(sd), nullptr);
}

TEST(Heap, ZeroedBlocksAndForeignHeap) {
  HANDLE heap = GetProcessHeap();
  auto *block = static_cast<unsigned char *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_TRUE(HeapFree(heap, 0, block));
  // A request for zero bytes still gives a non-null block, so null can only mean failure, and the
  // block has to be freed like any other.
  void *empty = HeapAlloc(heap, 0, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_TRUE(HeapFree(heap, 0, empty));
  int other = 0;
  // The address of a local variable stands in for a heap handle that is not the process heap.
  EXPECT_EQ(HeapAlloc(&other, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Mapping, AnonymousViewIsZeroedWritableAndOutlivesItsHandle) {
  // This is 12388 bytes, deliberately not a multiple of 4096, so the last byte lies in a partly
  // used fourth page.
  const DWORD size = 3 * 4096 + 100;
  unsigned handles = kelplat_open_handles();
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(kelplat_open_handles(), handles + 1);
  // A length of 0 maps the whole object, which is why index size - 1 can be used below.
  auto *view = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  auto *second = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  ASSERT_NE(second, nullptr);
  for (DWORD i = 0; i < size; ++i) ASSERT_EQ(view[i], 0) << i;
  view[0] = 0x11;
  view[size - 1] = 0x22;
  EXPECT_EQ(second[size - 1], 0x22);  // one mapping, one set of bytes
  // Closing drops the handle count at once, but the memory stays until the views are unmapped. The
  // writes after this line depend on that.
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_EQ(kelplat_open_handles(), handles);
  view[1] = 0x33;  // still mapped
  EXPECT_EQ(second[1], 0x33);
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_TRUE(UnmapViewOfFile(view));
  // Only the address is used here, not the memory behind it. An address that is no longer a view
  // must be refused.
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Mapping, Refusals) {
  TempDir dir;
  HANDLE file =
      CreateFileA(dir.file("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  struct Case {
    const char *name;
    HANDLE source;
    DWORD protect, size, error;
  } cases[] = {
      {"file_backed", file, PAGE_READWRITE, 4096, ERROR_NOT_SUPPORTED},
      {"empty", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, ERROR_INVALID_PARAMETER},
      {"unknown_protection", INVALID_HANDLE_VALUE, 0x40, 4096, ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateFileMappingA(c.source, nullptr, c.protect, 0, c.size, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The protection given at creation limits later views, so a writable view of this mapping is
  // denied.
  HANDLE readOnly = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 8192), nullptr);  // past its end
  // The handle is open and valid, but it is a file and not a mapping, so the kind of handle is
  // checked as well.
  EXPECT_EQ(MapViewOfFile(file, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(readOnly);
  CloseHandle(file);
}

TEST(DiskFreeSpace, RealFakeAndMissing) {
  TempDir dir;
  ULARGE_INTEGER avail{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExA((dir.path() + "/").c_str(), &avail, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  // The space available to the caller can be smaller than the free space, because file systems may
  // reserve blocks, so the order is available, free, total.
  EXPECT_LE(avail.QuadPart, free.QuadPart);
  EXPECT_LE(free.QuadPart, total.QuadPart);
  kelplat_fake_free_space(12345);
  ASSERT_TRUE(GetDiskFreeSpaceExA(dir.path().c_str(), &avail, nullptr, nullptr));
  EXPECT_EQ(avail.QuadPart, 12345u);
  // The fake value stays in force until it is cleared, so leaving it set would affect later
  // queries in this process.
  kelplat_fake_free_space_clear();
  ASSERT_TRUE(GetDiskFreeSpaceExA(dir.path().c_str(), &avail, nullptr, nullptr));
  EXPECT_NE(avail.QuadPart, 12345u);
  EXPECT_FALSE(GetDiskFreeSpaceExA((dir.path() + "/missing/").c_str(), &avail, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Each call answers the mode it replaces, so every line checks what the line before stored. The
// last one also restores the mode found at the start.
TEST(ErrorMode, AnswersThePreviousMode) {
  UINT original = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(SetErrorMode(0), SEM_FAILCRITICALERRORS);
  EXPECT_EQ(SetErrorMode(original), 0u);
}

TEST(ProcessId, IsThisProcess) { EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid())); }

// Fault injection: one call per service that succeeds when nothing is
// armed, and the failure value the service answers.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fault state is shared by the process, so anything still armed must go before the CreateFileA
    // below, which could otherwise be the call that fails.
    kelplat_fault_clear();
    file =
        CreateFileA(dir.file("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // Cleared before the close so that a fault still armed for CloseHandle does not hit the
    // fixture's own handle.
    kelplat_fault_clear();
    CloseHandle(file);
  }
  TempDir dir;
  HANDLE file = INVALID_HANDLE_VALUE;
};

struct FaultCase {
  const char *service;
  // Makes one call; answers whether it succeeded.
  bool (*call)(HANDLE file, const TempDir &dir);
};

// Each entry must call its named service exactly once per run, because the test below counts
// calls, and must be repeatable, because it runs four times. The lambdas capture nothing, so they
// convert to plain function pointers.
const FaultCase kFaultCases[] = {
    {"WriteFile",
     [](HANDLE f, const TempDir &) {
       DWORD n;
       return WriteFile(f, "ab", 2, &n, nullptr) != FALSE;
     }},
    {"ReadFile",
     [](HANDLE f, const TempDir &) {
       char b[2];
       DWORD n;
       // Reading at the end of the file still succeeds, with zero bytes, so this works wherever
       // the earlier entries left the file position.
       return ReadFile(f, b, 2, &n, nullptr) != FALSE;
     }},
    {"SetFilePointer",
     [](HANDLE f, const TempDir &) {
       return SetFilePointer(f, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
     }},
    {"GetFileSize", [](HANDLE f, const TempDir &) { return GetFileSize(f, nullptr) != INVALID_FILE_SIZE; }},
    {"GetFileInformationByHandle",
     [](HANDLE f, const TempDir &) {
       BY_HANDLE_FILE_INFORMATION info;
       return GetFileInformationByHandle(f, &info) != FALSE;
     }},
    {"CreateFileA",
     [](HANDLE, const TempDir &d) {
       // CREATE_ALWAYS lets this succeed again when the file is left over from an earlier run of
       // the entry.
       HANDLE h = CreateFileA(d.file("g").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
       return h != INVALID_HANDLE_VALUE && CloseHandle(h);
     }},
    {"DeleteFileA",
     [](HANDLE, const TempDir &d) {
       // The file is written anew each time, so there is something to delete on every run.
       keltest::write_bytes(d.file("del"), {1});
       return DeleteFileA(d.file("del").c_str()) != FALSE;
     }},
    {"GetFullPathNameA",
     [](HANDLE, const TempDir &) {
       char b[MAX_PATH];
       return GetFullPathNameA("x", sizeof b, b, nullptr) != 0;
     }},
    {"GetTempPathA",
     [](HANDLE, const TempDir &) {
       char b[MAX_PATH];
       return GetTempPathA(sizeof b, b) != 0;
     }},
    {"GetDiskFreeSpaceExA",
     [](HANDLE, const TempDir &d) {
       ULARGE_INTEGER a;
       return GetDiskFreeSpaceExA(d.path().c_str(), &a, nullptr, nullptr) != FALSE;
     }},
    {"HeapAlloc",
     [](HANDLE, const TempDir &) {
       void *p = HeapAlloc(GetProcessHeap(), 0, 8);
       return p != nullptr && HeapFree(GetProcessHeap(), 0, p);
     }},
    {"HeapFree",
     [](HANDLE, const TempDir &) {
       // The inner HeapAlloc counts under its own name, so it neither uses up nor triggers a fault
       // armed for HeapFree.
       return HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 8)) != FALSE;
     }},
    {"CreateFileMappingA",
     [](HANDLE, const TempDir &) {
       HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, nullptr);
       return m != nullptr && CloseHandle(m);
     }},
    {"UuidCreate",
     [](HANDLE, const TempDir &) {
       UUID u;
       return UuidCreate(&u) == RPC_S_OK;
     }},
};

TEST_F(Faults, NthCallFailsWithTheChosenError) {
  for (const FaultCase &c : kFaultCases) {
    SCOPED_TRACE(c.service);
    kelplat_fault_clear();
    // The fault starts at the second call and lasts for two. Calls 1 and 4 succeed, calls 2 and 3
    // fail, which gives 4 calls counted and 2 injected. The clear above keeps the previous service
    // out of the injected total.
    kelplat_fault_arm(c.service, 2, ERROR_DISK_FULL, 2);
    EXPECT_TRUE(c.call(file, dir));
    SetLastError(0);
    EXPECT_FALSE(c.call(file, dir));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(c.call(file, dir));
    EXPECT_TRUE(c.call(file, dir));
    EXPECT_EQ(kelplat_fault_calls(c.service), 4u);
    EXPECT_EQ(kelplat_fault_injected(), 2u);
  }
}

TEST_F(Faults, InjectedWriteChangesNothing) {
  kelplat_fault_arm("WriteFile", 1, ERROR_DISK_FULL, 1);
  // The 99 shows that the failing call itself sets the count to 0.
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(file, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetFileSize(file, nullptr), 0u);
}

TEST_F(Faults, InjectedCloseStillReleasesTheHandle) {
  HANDLE h = CreateFileA(dir.file("c").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The count is taken while h is open, so open - 1 below means the handle is gone even though
  // CloseHandle reported failure. A caller must not close it a second time.
  unsigned open = kelplat_open_handles();
  kelplat_fault_arm("CloseHandle", 1, ERROR_GEN_FAILURE, 1);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(kelplat_open_handles(), open - 1);
}

TEST_F(Faults, CountingFromArmingAndClearing) {
  DWORD n;
  for (int i = 0; i < 3; ++i) WriteFile(file, "a", 1, &n, nullptr);
  // The position of a fault is counted from arming, while the call counter keeps running. Three
  // writes before and two after make the 5 expected below.
  kelplat_fault_arm("WriteFile", 1, ERROR_DISK_FULL, 1);  // the next call, not the first ever
  EXPECT_FALSE(WriteFile(file, "a", 1, &n, nullptr));
  EXPECT_TRUE(WriteFile(file, "a", 1, &n, nullptr));
  EXPECT_EQ(kelplat_fault_calls("WriteFile"), 5u);
  EXPECT_EQ(kelplat_fault_calls("ReadFile"), 0u);
  kelplat_fault_arm("WriteFile", 1, ERROR_DISK_FULL, 1);
  // Clearing disarms the fault before it fires and also zeroes the counters, so the one write
  // after it reads as 1 call and 0 injected.
  kelplat_fault_clear();
  EXPECT_TRUE(WriteFile(file, "a", 1, &n, nullptr));
  EXPECT_EQ(kelplat_fault_calls("WriteFile"), 1u);
  EXPECT_EQ(kelplat_fault_injected(), 0u);
}

TEST_F(Faults, ExitFaultEndsTheProcessAtThatCall) {
  std::string marker = dir.file("marker");
  pid_t pid = fork();
  if (pid == 0) {
    // Armed only in the child. Its memory is a copy, so the fault state of the test process is not
    // touched.
    kelplat_fault_arm_exit("MoveFileA", 2, 42);
    keltest::write_bytes(marker, {1});
    MoveFileA(marker.c_str(), dir.file("first").c_str());              // done
    MoveFileA(dir.file("first").c_str(), dir.file("second").c_str());  // ends here
    // Reached only if the fault did not fire, and the parent would then see 0 instead of 42. _exit
    // skips the destructors and exit handlers the child inherited from the test program.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  // The first move was completed and the process ended before the second took effect, so the file
  // is still under its first new name.
  EXPECT_TRUE(keltest::file_exists(dir.file("first")));
  EXPECT_FALSE(keltest::file_exists(dir.file("second")));
}

}  // namespace
