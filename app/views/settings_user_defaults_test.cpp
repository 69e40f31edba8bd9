/*
 * Checks that a stored boolean is seen by a later instance, then that a damaged file reads as
 * false and can still be written to.
 */
#include "app/views/settings_user_defaults.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "platform/testing/capturing_log_sink.h"

namespace norvanta::views {
namespace {

TEST(SettingsUserDefaults, RemembersAcrossInstancesAndSurvivesADamagedFile) {
    QTemporaryDir folder;
    // The folder and all in it go when the test ends.
    const QString file = folder.filePath("Norvanta.conf");
    {
        SettingsUserDefaults defaults(file);
        EXPECT_FALSE(defaults.boolForKey("didShowGettingStarted"));
        defaults.setBool("didShowGettingStarted", true);
    }
    EXPECT_TRUE(SettingsUserDefaults(file).boolForKey("didShowGettingStarted"));

    // Bytes that are no settings file at all, and a value that is not a boolean.
    std::ofstream(file.toStdString(), std::ios::binary)
        << "\x89PNG\r\n[General\ndidShowGettingStarted=maybe\n\xff\xfe=\x01\n";
    // Takes the error that the damaged file may cause, instead of the default sink.
    auto sink = std::make_shared<CapturingLogSink>();
    SettingsUserDefaults damaged(file, sink);
    EXPECT_FALSE(damaged.boolForKey("didShowGettingStarted"));
    EXPECT_FALSE(damaged.boolForKey("didAutoEnableLoginItem"));
    // Saving must work after a bad read, and the value must reach a new instance.
    damaged.setBool("didAutoEnableLoginItem", true);
    EXPECT_TRUE(SettingsUserDefaults(file).boolForKey("didAutoEnableLoginItem"));
}

}  // namespace
}  // namespace norvanta::views
