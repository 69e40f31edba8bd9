/*
 * Runs durable replacement and moving aside against real files in a temporary directory, checking
 * contents and permission bits after the calls. Each test makes its own directory, so none depends
 * on what another left behind. Where a umask is set, it shows that the final modes do not depend
 * on the mask of the process.
 */
#include "state/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/testing/temp_dir.h"

namespace norvanta {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Sets a umask for the life of a test and restores the old one.
class Umask {
public:
    // `umask` returns the mask it replaces, so one call both sets the new one and saves the old.
    // The mask belongs to the whole process, so leaving it changed would affect later tests.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(ReplaceFileDurably, CreatesMissingDirectoriesWith0700AndTheFileWith0600) {
    TempDir dir;
    // Under this mask a requested 0700 comes out as 0500 and 0600 as 0400, so creation modes alone
    // cannot meet the expectations below. Declared after `dir`, it is destroyed first, and the
    // directory is cleaned up under the old mask.
    Umask stripsOwnerBits(0277);
    std::filesystem::create_directory(dir / "existing");
    ::chmod((dir / "existing").c_str(), 0755);
    auto file = dir.path() / "existing" / "a" / "b" / "state.json";

    ASSERT_TRUE(replaceFileDurably(file, asBytes("{}")));

    EXPECT_EQ(readFile(file), "{}");
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(dir.path() / "existing" / "a"), 0700);
    EXPECT_EQ(modeOf(dir.path() / "existing" / "a" / "b"), 0700);
    EXPECT_EQ(modeOf(dir / "existing"), 0755) << "an existing directory stays as it is";
    EXPECT_EQ(modeOf(temporaryFileFor(file)), -1);
}

TEST(ReplaceFileDurably, ReplacesAnEarlierFileWhateverItsModeAndAStaleTemporaryFile) {
    TempDir dir;
    Umask strict(0077);
    auto file = dir / "state.json";
    EXPECT_EQ(temporaryFileFor(file), dir / ".state.json.tmp");
    // Modes 0400 and 0000 deny writing to the old file, but a rename needs write permission on the
    // directory, not on the file it replaces.
    for (mode_t earlier : {0644, 0400, 0000, 0777}) {
        SCOPED_TRACE(earlier);
        writeFile(file, "old", earlier);
        writeFile(temporaryFileFor(file), "stale", 0444);

        ASSERT_TRUE(replaceFileDurably(file, asBytes("new")));

        EXPECT_EQ(readFile(file), "new");
        EXPECT_EQ(modeOf(file), 0600);
        EXPECT_EQ(modeOf(temporaryFileFor(file)), -1);
    }
}

TEST(ReplaceFileDurably, FailuresLeaveTheFileAlone) {
    TempDir dir;
    writeFile(dir / "state.json", "old");

    // A directory where the temporary file has to go cannot be removed or replaced by a file.
    std::filesystem::create_directories(dir / ".state.json.tmp" / "inside");
    // The directory holds `inside`, so removing it as a stale file fails too; that failure is
    // ignored, and the error reported comes from the write step.
    auto created = replaceFileDurably(dir / "state.json", asBytes("new"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), make_error_code(FileError::fileWriteUnknown));
    EXPECT_EQ(created.error().message(), "fileWriteUnknown");
    EXPECT_EQ(readFile(dir / "state.json"), "old");
    std::filesystem::remove_all(dir / ".state.json.tmp");

    // A directory in the way of the rename: the system's error, the temporary file stays.
    std::filesystem::create_directories(dir / "taken" / "inside");
    // Writing succeeds here and only the rename fails, which is why "new" is found in the
    // temporary file.
    auto renamed = replaceFileDurably(dir / "taken", asBytes("new"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), std::error_code(EISDIR, std::generic_category()));
    EXPECT_EQ(readFile(dir / ".taken.tmp"), "new");

    // A parent that is a regular file: the directory cannot be made.
    auto underFile = replaceFileDurably(dir / "state.json" / "sub" / "state.json", asBytes("x"));
    ASSERT_FALSE(underFile);
    EXPECT_EQ(underFile.error(), std::error_code(ENOTDIR, std::generic_category()));
    EXPECT_EQ(readFile(dir / "state.json"), "old");
}

TEST(MoveFileAside, RenamesWith0600AndNeverReplacesAnEarlierCopy) {
    TempDir dir;
    writeFile(dir / "state.json", "first", 0644);
    auto first = moveFileAside(dir / "state.json", "20250102T030405Z");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir / "state.json.unreadable-20250102T030405Z");
    EXPECT_EQ(readFile(*first), "first");
    EXPECT_EQ(modeOf(*first), 0600);
    EXPECT_EQ(modeOf(dir / "state.json"), -1);

    writeFile(dir / "state.json", "second", 0644);
    auto second = moveFileAside(dir / "state.json", "20250102T030405Z");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, dir / "state.json.unreadable-20250102T030405Z-2");
    EXPECT_EQ(readFile(*second), "second");
    EXPECT_EQ(readFile(*first), "first");

    auto missing = moveFileAside(dir / "state.json", "20250102T030405Z");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
}  // namespace norvanta
