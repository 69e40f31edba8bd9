// Open-at-login as an XDG autostart entry, in a configuration folder of the test's own.
#include "linux/xdg_autostart_login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/capturing_log_sink.h"

namespace norvanta {
namespace {

// Each test gets a fresh folder under /tmp that holds both the program and the config home, so
// neither the user's real autostart folder nor another test's entry can affect the result.
class XdgAutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so this must be a writable array, and folder_ can be
        // taken from it only after the call.
        char pattern[] = "/tmp/norvanta-autostart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The space in "bin dir" forces the quoted form of Exec that the first test looks for.
        program_ = folder_ + "/bin dir/norvanta";
        std::filesystem::create_directories(folder_ + "/bin dir");
        std::ofstream(program_) << "#!/bin/sh\n";
        // Without the execute bit the status would be notFound instead of what the tests expect.
        chmod(program_.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The config home is passed in, so the environment is not used. The folder is not created
    // here, which leaves that to registerItem.
    XdgAutostartLoginItem item() {
        return XdgAutostartLoginItem(program_, log_, folder_ + "/config");
    }
    std::string entry() const { return folder_ + "/config/autostart/norvanta.desktop"; }
    std::string read() const {
        std::ifstream in(entry());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces whatever text the entry had, bypassing the item, so a test can plant an entry the
    // item did not write.
    void writeEntry(const std::string& text) {
        std::filesystem::create_directories(folder_ + "/config/autostart");
        std::ofstream(entry()) << text;
    }

    std::string folder_;
    std::string program_;
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
};

TEST_F(XdgAutostartTest, RegisterWritesOurEntryAtomicallyAndUnregisterRemovesIt) {
    auto login = item();
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(login.registerItem());
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);

    // The path with a space is quoted, as the Exec key requires.
    EXPECT_NE(read().find("Exec=\"" + program_ + "\"\n"), std::string::npos);
    EXPECT_NE(read().find("X-Norvanta-Autostart=true\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(entry().c_str(), &info), 0);
    // The mask drops the file type, which st_mode also holds, and keeps the permission and special
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // Nothing but the entry is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ + "/config/autostart"),
                            std::filesystem::directory_iterator{}),
              1);

    ASSERT_TRUE(login.registerItem());  // again: replaces our own entry
    ASSERT_TRUE(login.unregisterItem());
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(login.unregisterItem());  // nothing to remove is no failure
}

TEST_F(XdgAutostartTest, EntriesNotWrittenByUsAreNeverReplacedOrRemoved) {
    auto login = item();
    ASSERT_TRUE(login.registerItem());
    const std::string ours = read();
    struct Case {
        const char* name;
        std::string text;
    };
    // The first three cases each miss one condition of ownership. The last begins with a zero
    // byte, so its length of 20 is given; read as a C string it would be empty.
    const Case cases[] = {
        {"no marker", "[Desktop Entry]\nType=Application\nExec=\"" + program_ + "\"\n"},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other\nX-Norvanta-Autostart=true\n"},
        {"marker in another group",
         "[Desktop Entry]\nExec=\"" + program_ + "\"\n[Other]\nX-Norvanta-Autostart=true\n"},
        {"binary junk", std::string("\0\xff[Desktop Entry\n=\n\n", 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeEntry(c.text);
        // Cleared for each case, so the messages checked at its end come from this case alone.
        log_->clear();
        EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
        auto registered = login.registerItem();
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error(), make_error_code(LoginItemError::notOurs));
        auto unregistered = login.unregisterItem();
        ASSERT_FALSE(unregistered);
        EXPECT_EQ(unregistered.error(), make_error_code(LoginItemError::notOurs));
        EXPECT_EQ(read(), c.text);
        EXPECT_FALSE(log_->messages().empty());
    }

    // A link where the entry belongs is not ours either, and is not followed.
    std::filesystem::remove(entry());
    const std::string target = folder_ + "/target";
    // The target holds a valid entry of ours, so being a link is the only ground for refusing it.
    std::ofstream(target) << ours;
    std::filesystem::create_symlink(target, entry());
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    EXPECT_FALSE(login.registerItem());
    EXPECT_FALSE(login.unregisterItem());
    EXPECT_TRUE(std::filesystem::is_symlink(entry()));
}

TEST_F(XdgAutostartTest, HiddenEntryMissingProgramAndUnwritableFolder) {
    auto login = item();
    ASSERT_TRUE(login.registerItem());
    const std::string ours = read();
    // The marker and the program are still ours, so only the added key turns enabled into
    // notRegistered.
    writeEntry(ours + "Hidden=true\n");
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(login.registerItem());  // our own hidden entry is ours to rewrite
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);

    // The entry for program_ is in place and enabled here, yet the missing program decides the
    // status.
    XdgAutostartLoginItem missing(folder_ + "/nowhere/norvanta", log_, folder_ + "/config");
    EXPECT_EQ(missing.status(), LoginItemStatus::notFound);
    auto refused = missing.registerItem();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), make_error_code(LoginItemError::notFound));

    // A file where the autostart folder belongs: the error of the file system, nothing written.
    std::filesystem::remove_all(folder_ + "/config/autostart");
    std::ofstream(folder_ + "/config/autostart") << "not a folder";
    auto unwritable = login.registerItem();
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), std::make_error_code(std::errc::not_a_directory));
    // status() has no way to return an error, so an entry that cannot be reached counts as not
    // registered.
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace norvanta
