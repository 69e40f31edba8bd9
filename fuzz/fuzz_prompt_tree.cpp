// Builds a hostile accessibility tree from the input on the simulated desktop, runs one scan of
// the prompt watcher over it and, when it finds a prompt, one fill. Neither may crash or hang,
// a fill completes exactly once, and the filler's password buffer ends up zeroed.
//
// Input: a stream of operations, each a byte choosing the operation followed by its operands;
// texts are a length byte and that many bytes (not necessarily UTF-8).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "prompts/testing/sim_prompt_world.h"

namespace {

using norvanta::SimDesktop;

// Traps rather than using assert, so a broken rule also stops the fuzzer in builds that define
// NDEBUG.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads the input front to back and never past its end. Once the bytes run out, byte() gives 0 and
// text() an empty string, so an operation that is cut short still has operands.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text() {
        std::size_t length = byte();
        std::string out;
        while (length-- > 0 && at < size) out.push_back(static_cast<char>(data[at++]));
        return out;
    }
};

// The operations below index this table with % 6 and the next one with % 7, so a new entry is
// reached only if its modulus is raised too.
const char* const roles[] = {"AXGroup",  "AXTextField", "AXStaticText",
                             "AXButton", "AXSheet",     "AXWindow"};
const char* const attributes[] = {"AXChildren", "AXRole",        "AXSubrole",      "AXValue",
                                  "AXTitle",    "AXDescription", "AXDefaultButton"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvanta::SimPromptWorld world;
    SimDesktop& desktop = *world.desktop;
    Input in{data, size};
    const bool isSettings = in.byte() & 1;
    const auto pid = desktop.launch(isSettings ? "settings" : "gcr-prompter", true, isSettings);
    std::vector<SimDesktop::NodeId> nodes{desktop.addWindow(pid)};
    // The list starts with one window and only grows, so the modulus is never zero. A single byte
    // picks, so only the first 256 nodes can be chosen.
    auto pick = [&] { return nodes[in.byte() % nodes.size()]; };

    // A step adds at most one node, so 400 steps leave at most 401 in the list.
    for (int steps = 0; !in.empty() && steps < 400; ++steps) {
        switch (in.byte() % 9) {
            case 0: {
                auto parent = pick();
                // One byte sets both role and subrole: 0x83 is 131, 131 % 6 is 5, a window, and
                // the top bit gives it the secure subrole.
                std::uint8_t kind = in.byte();
                auto node = desktop.addNode(nodes[0], roles[kind % 6],
                                            kind & 0x80 ? "AXSecureTextField" : "");
                desktop.appendChild(parent, node);
                nodes.push_back(node);
                break;
            }
            case 1:
                // Nothing stops a node from becoming its own child or a child of its descendant,
                // so the scan has to cope with cycles.
                desktop.appendChild(pick(), pick());
                break;
            case 2: {
                auto node = pick();
                std::string attribute = attributes[in.byte() % 7];
                // The kind of value is chosen apart from the attribute, so AXChildren may hold a
                // text and AXValue a node.
                switch (in.byte() % 5) {
                    case 0:
                        desktop.setValue(node, attribute, in.text());
                        break;
                    case 1:
                        desktop.setValue(node, attribute, bool(in.byte() & 1));
                        break;
                    case 2:
                        desktop.setValue(node, attribute, double(in.byte()));
                        break;
                    case 3:
                        desktop.setValue(node, attribute, SimDesktop::NodeRef{pick()});
                        break;
                    default:
                        desktop.setValue(node, attribute, SimDesktop::NodeList{{pick(), pick()}});
                }
                break;
            }
            case 3: {
                auto kind = static_cast<SimDesktop::CallKind>(in.byte() % 3);
                desktop.failNextCalls(pid, kind, in.byte() % 8,
                                      in.byte() & 1 ? norvanta::AXError::cannotComplete
                                                    : norvanta::AXError::invalidElement);
                break;
            }
            case 4:
                desktop.setHidden(pid, in.byte() & 1);
                break;
            case 5:
                desktop.setAnswering(pid, in.byte() & 1);
                break;
            case 6:
                nodes.push_back(desktop.addWindow(pid));
                break;
            case 7: {
                auto parent = pick();
                auto child = pick();
                // Repeats one child up to 255 * 40 = 10200 times, a breadth that single appends
                // cannot reach within 400 steps.
                for (int i = 0, n = in.byte() * 40; i < n; ++i) desktop.appendChild(parent, child);
                break;
            }
            default:
                desktop.setValue(pick(), "AXValue",
                                 std::string(in.byte() & 1 ? "Anna de Vries" : "anna"));
        }
    }
    // Bytes remain here only if the step cap ended the loop; otherwise the password is empty.
    const std::string password = in.text();

    world.startWatching();
    check(world.appeared.size() <= nodes.size());
    if (!world.appeared.empty()) {
        int completions = 0;
        world.filler->fill(world.appeared[0], norvanta::asBytes(password),
                           [&](norvanta::PromptFillOutcome) { ++completions; });
        world.watcher.reset();
        world.time.advance(5.0);
        // Zero would be a lost callback and two a repeated one, which is why the callback counts
        // instead of setting a flag.
        check(completions == 1);
        check(world.bufferAtEnd.size() == 1);
        for (auto b : world.bufferAtEnd[0]) check(b == 0);
    }
    return 0;
}
