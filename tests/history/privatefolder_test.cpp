// The folders of the history and its spools: what the program makes is the user's alone, and
// what it finds in its own data folder is used only when no one else can have planted it there.

#include "history/historyrecorder.h"
#include "history/historyspool.h"
#include "history/privatefolder.h"
#include "tests/history/historyfixture.h"
#include "tests/support/environment.h"
#include "tests/support/testnames.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mmp::test {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
constexpr uid_t kNobody = 65534;

mode_t ModeOf(const fs::path& path)
{
    struct stat status
    {
    };
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

void MakeFolder(const fs::path& folder, mode_t mode)
{
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
}

#endif

std::string ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary folder as XDG_DATA_HOME ("share" in it, not made yet), put back as it was at the
// end; data is the program's own folder in it.
class DataFolderTest : public testing::Test
{
protected:
    DataFolderTest()
    {
        if (const char* was = std::getenv("XDG_DATA_HOME")) {
            m_was = was;
        }
        SetVariable("XDG_DATA_HOME", share.string());
    }
    ~DataFolderTest() override
    {
        if (m_was) {
            SetVariable("XDG_DATA_HOME", *m_was);
        } else {
            UnsetVariable("XDG_DATA_HOME");
        }
    }

    const TemporaryFolder root;
    const fs::path share = root.path() / "share";
    const fs::path data = share / "moisture-meter-programmer";
    const fs::path elsewhere = root.path() / "elsewhere"; // a folder of the user's own

private:
    std::optional<std::string> m_was;
};

#ifdef _WIN32
// The same in Windows' terms: who may do what is the folder's DACL (SDDL, ME the user), and the
// refused link is any reparse point. A folder given to another user needs the restore privilege
// of an administrator: that row is Linux's alone.
struct FolderCase
{
    const char* name;
    // Sets the scene and returns the folder asked for; an empty path when it needs a link this
    // system cannot make.
    std::function<fs::path(const fs::path& data, const fs::path& share, const fs::path& elsewhere)>
        prepare;
    const char* refusal; // a part of the reason; nullptr: accepted
    bool othersAfter;    // when accepted: others keep their rights to it (a folder left as it is)

    friend void PrintTo(const FolderCase& row, std::ostream* out) { *out << row.name; }
};

class PrivateFolderTest : public DataFolderTest, public testing::WithParamInterface<FolderCase>
{
};

void MakeFolder(const fs::path& folder, const std::string& sddl)
{
    fs::create_directories(folder);
    ASSERT_TRUE(SetAccess(folder, sddl)) << folder;
}

constexpr const char* kUserAlone = "D:P(A;OICI;FA;;;ME)";
constexpr const char* kAllRead = "D:P(A;OICI;FA;;;ME)(A;OICI;FR;;;WD)";
constexpr const char* kAllWrite = "D:P(A;OICI;FA;;;ME)(A;OICI;FA;;;WD)";

TEST_P(PrivateFolderTest, RefusesWhatOthersCouldHavePlanted)
{
    const FolderCase& row = GetParam();
    EXPECT_EQ(HistoryDataFolder(), data);
    MakeFolder(elsewhere, kUserAlone);
    const fs::path folder = row.prepare(data, share, elsewhere);
    if (folder.empty()) {
        GTEST_SKIP() << kNoSymlinks;
    }

    const std::string created = CreatePrivateFolders(folder);
    if (row.refusal) {
        EXPECT_NE(created.find(row.refusal), std::string::npos) << created;
        EXPECT_NE(created.find("refused the folder"), std::string::npos) << created;
    } else {
        EXPECT_EQ(created, "");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(OthersWithAccess(folder).empty(), !row.othersAfter) << OthersWithAccess(folder);
    }
    EXPECT_EQ(CheckPrivateFolders(folder), created);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

const FolderCase kFolderCases[] = {
    {"MissingIsMadeTheUsersAloneWithItsParents",
     [](const fs::path& data, const fs::path& share, const fs::path&) {
         EXPECT_FALSE(fs::exists(share));
         return data / "history-spool";
     },
     nullptr, false},
    {"TheUsersOwn",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, kUserAlone);
         return data;
     },
     nullptr, false},
    {"ReadableByAll",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, kAllRead);
         return data;
     },
     nullptr, true},
    {"InAPlaceAllCanWrite",
     [](const fs::path& data, const fs::path& share, const fs::path&) {
         MakeFolder(share, kAllWrite);
         return data;
     },
     nullptr, false},
    {"ChosenOutsideTheDataFolder",
     [](const fs::path&, const fs::path& share, const fs::path&) {
         MakeFolder(share / "shop", kAllWrite);
         return share / "shop";
     },
     nullptr, true},
    {"WritableByAll",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, kAllWrite);
         return data;
     },
     "others can write to it (", false},
    {"AllMayAddFiles",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, "D:P(A;OICI;FA;;;ME)(A;;0x100002;;;WD)");
         return data;
     },
     "others can write to it (", false},
    {"ALinkToAnotherFolder",
     [](const fs::path& data, const fs::path& share, const fs::path& elsewhere) {
         MakeFolder(share, kUserAlone);
         return MakeSymlink(elsewhere, data, true) ? data / "history-spool" : fs::path();
     },
     "a link", false},
    {"ALinkToNothing",
     [](const fs::path& data, const fs::path& share, const fs::path& elsewhere) {
         MakeFolder(share, kUserAlone);
         return MakeSymlink(elsewhere / "missing", data, true) ? data : fs::path();
     },
     "a link", false},
    {"ALinkBelowTheDataFolder",
     [](const fs::path& data, const fs::path&, const fs::path& elsewhere) {
         MakeFolder(data, kUserAlone);
         return MakeSymlink(elsewhere, data / "bench", true) ? data / "bench" / "spool"
                                                             : fs::path();
     },
     "a link", false},
    {"AFileInPlace",
     [](const fs::path& data, const fs::path& share, const fs::path&) {
         MakeFolder(share, kUserAlone);
         std::ofstream(data) << "not a folder";
         return data;
     },
     "it is not a folder", false},
};

INSTANTIATE_TEST_SUITE_P(Folders, PrivateFolderTest, testing::ValuesIn(kFolderCases), RowName());
#else
struct FolderCase
{
    const char* name;
    // Sets the scene (data, share and elsewhere as DataFolderTest has them) and returns the
    // folder asked for.
    std::function<fs::path(const fs::path& data, const fs::path& share, const fs::path& elsewhere)>
        prepare;
    const char* refusal; // a part of the reason; nullptr: accepted
    mode_t mode;         // the folder's mode afterwards, when accepted
    bool asRoot;         // only root can give a folder to another user

    friend void PrintTo(const FolderCase& row, std::ostream* out) { *out << row.name; }
};

class PrivateFolderTest : public DataFolderTest, public testing::WithParamInterface<FolderCase>
{
};

TEST_P(PrivateFolderTest, RefusesWhatOthersCouldHavePlanted)
{
    const FolderCase& row = GetParam();
    if (row.asRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    EXPECT_EQ(HistoryDataFolder(), data);
    MakeFolder(elsewhere, 0700);
    const fs::path folder = row.prepare(data, share, elsewhere);

    const std::string created = CreatePrivateFolders(folder);
    if (row.refusal) {
        EXPECT_NE(created.find(row.refusal), std::string::npos) << created;
        EXPECT_NE(created.find("refused the folder"), std::string::npos) << created;
    } else {
        EXPECT_EQ(created, "");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(ModeOf(folder), row.mode) << std::oct << ModeOf(folder);
    }
    // Reading what is there refuses the same, and nothing was made through a link.
    EXPECT_EQ(CheckPrivateFolders(folder), created);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

const FolderCase kFolderCases[] = {
    {"MissingIsMadeTheUsersAloneWithItsParents",
     [](const fs::path& data, const fs::path& share, const fs::path&) {
         EXPECT_FALSE(fs::exists(share));
         return data / "history-spool";
     },
     nullptr, 0700, false},
    {"TheUsersOwn",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, 0700);
         return data;
     },
     nullptr, 0700, false},
    // The history names operators and meters: a folder others may read leaks that, but no one
    // else can change what is in it. A shop's backup may read it: it is kept as it is.
    {"ReadableByTheGroup",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, 0750);
         return data;
     },
     nullptr, 0750, false},
    {"ReadableByAll",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, 0755);
         return data;
     },
     nullptr, 0755, false},
    // Above the data folder the places are the user's choice (/tmp as XDG_DATA_HOME).
    {"InAPlaceAllCanWrite",
     [](const fs::path& data, const fs::path& share, const fs::path&) {
         MakeFolder(share, 01777);
         return data;
     },
     nullptr, 0700, false},
    // So is a folder outside it that MMP_HISTORY or the window's setting names.
    {"ChosenOutsideTheDataFolder",
     [](const fs::path&, const fs::path& share, const fs::path&) {
         MakeFolder(share / "shop", 0777);
         return share / "shop";
     },
     nullptr, 0777, false},
    {"WritableByAll",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, 0777);
         return data;
     },
     "others can write to it (mode 0777)", 0, false},
    {"WritableByTheGroup",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, 0770);
         return data;
     },
     "others can write to it (mode 0770)", 0, false},
    {"ALinkToAnotherFolder",
     [](const fs::path& data, const fs::path& share, const fs::path& elsewhere) {
         MakeFolder(share, 0700);
         fs::create_directory_symlink(elsewhere, data);
         return data / "history-spool";
     },
     "symbolic link", 0, false},
    {"ALinkToNothing",
     [](const fs::path& data, const fs::path& share, const fs::path& elsewhere) {
         MakeFolder(share, 0700);
         fs::create_directory_symlink(elsewhere / "missing", data);
         return data;
     },
     "symbolic link", 0, false},
    {"ALinkBelowTheDataFolder",
     [](const fs::path& data, const fs::path&, const fs::path& elsewhere) {
         MakeFolder(data, 0700);
         fs::create_directory_symlink(elsewhere, data / "bench");
         return data / "bench" / "spool";
     },
     "symbolic link", 0, false},
    {"AFileInPlace",
     [](const fs::path& data, const fs::path& share, const fs::path&) {
         MakeFolder(share, 0700);
         std::ofstream(data) << "not a folder";
         return data;
     },
     "it is not a folder", 0, false},
    {"AnotherUsersFolder",
     [](const fs::path& data, const fs::path&, const fs::path&) {
         MakeFolder(data, 0700);
         EXPECT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
         return data;
     },
     "it belongs to another user (uid 65534)", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Folders, PrivateFolderTest, testing::ValuesIn(kFolderCases), RowName());

#endif

// Another user plants the data folder in a place all can write (XDG_DATA_HOME=/tmp) before the
// user's first run, with an earlier release's spool name in it leading to a file of the user's:
// `dlmx history` takes that spool in as it starts, and neither reads nor removes that file.
struct PlantCase
{
    const char* name;
    // Plants the data folder so that the earlier release's spool file leads to victim.
    // False when this system makes no symbolic links.
    std::function<bool(const fs::path& data, const fs::path& legacy, const fs::path& victim)> plant;
    bool asRoot;

    friend void PrintTo(const PlantCase& row, std::ostream* out) { *out << row.name; }
};

class PlantedSpoolTest : public DataFolderTest, public testing::WithParamInterface<PlantCase>
{
};

TEST_P(PlantedSpoolTest, NeverEmptiesAnotherFile)
{
    const PlantCase& row = GetParam();
#ifdef _WIN32
    if (row.asRoot) {
        GTEST_SKIP() << "only an administrator's restore privilege gives a folder to another user";
    }
    MakeFolder(share, kAllWrite);
    MakeFolder(elsewhere, kUserAlone);
#else
    if (row.asRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    MakeFolder(share, 01777);
    MakeFolder(elsewhere, 0700);
#endif
    const std::string location = (root.path() / "shared.sqlite3").string();
    const fs::path spool = HistorySpoolOf(location);
    ASSERT_EQ(spool.parent_path().parent_path(), data);
    // An earlier release's spool file is read and removed as the recorder starts.
    const fs::path legacy = LegacyHistorySpoolOf(location);
    ASSERT_EQ(legacy.parent_path(), data);
    const fs::path victim = elsewhere / legacy.filename();
    const std::string kept = "what the user keeps\n";
    std::ofstream(victim) << kept;
    if (!row.plant(data, legacy, victim)) {
        GTEST_SKIP() << kNoSymlinks;
    }

    std::string said;
    {
        HistoryRecorder drain(
            {.location = location, .onUnavailable = [&](const std::string& why) { said = why; }});
    }
    EXPECT_NE(said.find("refused the folder " + data.string()), std::string::npos) << said;
    EXPECT_EQ(ReadAll(victim), kept);
    SpoolDrain counts;
    EXPECT_THROW(HistorySpool(spool).Drain([](const std::vector<HistoryEvent>&) {}, counts),
                 HistoryError);
    EXPECT_NE(HistorySpool(spool).Add(SampleEvent(HistoryKind::Read, "00:1A:7D:DA:71:13", 1, 1)),
              "");
    EXPECT_EQ(ReadAll(victim), kept);
}

const PlantCase kPlantCases[] = {
    {"ALinkToTheUsersFolder",
     [](const fs::path& data, const fs::path&, const fs::path& victim) {
         return MakeSymlink(victim.parent_path(), data, true);
     },
     false},
    {"AnotherUsersFolderWithALinkInIt",
     [](const fs::path& data, const fs::path& legacy, const fs::path& victim) {
#ifdef _WIN32
         static_cast<void>(data), static_cast<void>(legacy), static_cast<void>(victim);
#else
         MakeFolder(data, 0755);
         fs::create_symlink(victim, legacy);
         EXPECT_EQ(::lchown(legacy.c_str(), kNobody, kNobody), 0);
         EXPECT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
#endif
         return true;
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Plants, PlantedSpoolTest, testing::ValuesIn(kPlantCases), RowName());

} // namespace
} // namespace mmp::test
