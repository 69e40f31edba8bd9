// The two computers the `norvanta` executable runs on: this Linux desktop (the native facilities
// where they exist, the local radio for the phones), and a simulated computer with simulated
// phones for trying Norvanta out without any of them. Each fills the app model's Platform and
// keeps alive what it made. Main thread only.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "app/app_model.h"

namespace norvanta::views {
class SettingsUserDefaults;
}

namespace norvanta {

class Computer {
public:
    virtual ~Computer() = default;
    // What the model runs on.
    virtual AppModel::Platform platform() = 0;
    // After the model has started (the simulated phones begin to answer).
    virtual void started(const std::shared_ptr<AppModel>& model) { (void)model; }
};

struct LinuxOptions {
    std::shared_ptr<LogSink> log;
    std::shared_ptr<DispatchQueue> mainQueue;
    std::shared_ptr<views::SettingsUserDefaults> settings;
    std::string version;
};
std::unique_ptr<Computer> makeLinuxComputer(LinuxOptions options);

struct SimulatedOptions {
    std::shared_ptr<LogSink> log;
    std::shared_ptr<DispatchQueue> mainQueue;
    // Simulated phones on the simulated radio; the first `paired` of them are paired at
    // start-up, the others scan the code of the pairing window when it shows one.
    int phones = 3;
    int paired = 2;
    // The simulated account's password, which the setup window asks for.
    std::string password;
};
std::unique_ptr<Computer> makeSimulatedComputer(SimulatedOptions options);

}  // namespace norvanta
