/*
 * Checks the parser alone against a table of file texts, then the whole fallback chain against a
 * temporary folder whose file is missing, named, and finally present without a pretty name.
 */
#include "setup/mac_name.h"

#include <gtest/gtest.h>

#include "state/testing/temp_dir.h"

namespace norvanta {
namespace {

TEST(MacNameTest, PrettyHostNameIsReadAsTheFileWouldBeSourced) {
    struct Row {
        const char* file;
        std::optional<std::string> expected;
    };
    // The row with two assignments pins that the last one wins: Eerste is read first, yet Tweede
    // is expected, with the leading spaces and the carriage return gone.
    const std::vector<Row> rows{
        {"PRETTY_HOSTNAME=Werkplek\n", "Werkplek"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Eva’s \\\"MacBook\\\"\"\nDEPLOYMENT=production\n",
         "Eva’s \"MacBook\""},
        {"PRETTY_HOSTNAME='Werkplek van Eva'", "Werkplek van Eva"},
        {"  PRETTY_HOSTNAME=Eerste\r\nPRETTY_HOSTNAME=Tweede\r\n", "Tweede"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"PRETTY_HOSTNAME=   \n", std::nullopt},
        {"ICON_NAME=computer-laptop\n", std::nullopt},
        {"# PRETTY_HOSTNAME=commentaar\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(prettyHostName(row.file), row.expected);
    }
}

TEST(MacNameTest, FallsBackFromPrettyNameToHostNameToMac) {
    testing::TempDir dir;
    const auto file = dir / "machine-info";
    // Nothing has been written yet, so these two calls take the missing-file path.
    EXPECT_EQ(macName(file, "werkplek"), "werkplek");
    EXPECT_EQ(macName(file, ""), "Mac");
    testing::writeFile(file, "PRETTY_HOSTNAME=\"Werkplek van Eva\"\n");
    EXPECT_EQ(macName(file, "werkplek"), "Werkplek van Eva");
    testing::writeFile(file, "ICON_NAME=computer\n");
    EXPECT_EQ(macName(file, "werkplek"), "werkplek");
    // A folder where the file should be counts as no file.
    EXPECT_EQ(macName(dir.path(), "werkplek"), "werkplek");
    // The name differs per machine, so only its presence can be checked.
    EXPECT_FALSE(localMacName().empty());
}

}  // namespace
}  // namespace norvanta
