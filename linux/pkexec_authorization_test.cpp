// The pkexec exit statuses, through a stand-in for pkexec that exits as told: the real pkexec
// would need a polkit agent and an administrator.
#include "linux/pkexec_authorization.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/testing/result_error.h"

namespace norvanta {
namespace {

class PkexecAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/norvanta-pkexec-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A stand-in that records its arguments and ends as `ending` says.
    std::string fakePkexec(const std::string& ending) {
        const std::string path = folder_ + "/pkexec";
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << folder_ << "/args'\n"
                            << ending << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string recordedArguments() const {
        std::ifstream in(folder_ + "/args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string folder_;
};

TEST_F(PkexecAuthorizationTest, ExitStatusesMapToAuthorizationStatuses) {
    struct Case {
        const char* ending;
        std::error_code error;  // empty: granted
    };
    const Case cases[] = {
        {"exit 0", {}},
        {"exit 126", AuthorizationError::cancelled},
        {"exit 127", AuthorizationError::denied},
        {"exit 1", AuthorizationError::internalFailure},
        {"exit 255", AuthorizationError::internalFailure},
        {"kill -KILL $$", AuthorizationError::internalFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        PkexecAuthorization authorization(fakePkexec(c.ending), "/bin/true");
        EXPECT_EQ(testing::errorOf(authorization.obtainAdministratorRight()), c.error);
        // One argument, passed as it is: no shell between us and pkexec.
        EXPECT_EQ(recordedArguments(), "/bin/true\n");
    }
}

TEST_F(PkexecAuthorizationTest, ArgumentsReachTheChildUnchangedAndMissingPkexecFails) {
    PkexecAuthorization odd(fakePkexec("exit 0"), "/bin/true; touch " + folder_ + "/ran");
    EXPECT_TRUE(odd.obtainAdministratorRight());
    EXPECT_EQ(recordedArguments(), "/bin/true; touch " + folder_ + "/ran\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/ran"));

    PkexecAuthorization missing(folder_ + "/no-such-pkexec");
    EXPECT_EQ(testing::errorOf(missing.obtainAdministratorRight()),
              AuthorizationError::internalFailure);
}

}  // namespace
}  // namespace norvanta
