// The app model's platform over a simulated world: every facility of the world, its queues and
// clock, its state folder and its pairing-code maker, no environment variables, and the
// computer's name from the world's options. This literal is written here once; a test or
// `norvanta --simulate` changes the fields it needs (a scripted authorization, notifications
// that also print) on the value it gets back. The world must outlive the model.
#pragma once

#include <memory>

#include "app/app_model.h"
#include "app/user_defaults.h"
#include "world/world.h"

namespace norvanta {

// Null `userDefaults`: a fresh set kept in memory, forgotten with the model.
AppModel::Platform appPlatform(World& world, std::shared_ptr<UserDefaults> userDefaults = nullptr);

}  // namespace norvanta
