/*
 * Pins down what equality and ownership mean for the prompt types: elements compare through their
 * platform handle, prompts through the identity of their target, and outcomes by case and failure
 * text. The prompt kinds are checked against their protocol counterparts. The last test drives
 * FakeTransport, where the connected and refusing sets together decide who accepts a send.
 */
#include "core/seams.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/fake_transport.h"
#include "crypto/crypto.h"

namespace norvanta {
namespace {

// A platform element that notes when the platform reference is released.
struct CountedHandle final : AccessibilityElement::Handle {
    explicit CountedHandle(int& releases) : releases(releases) {}
    ~CountedHandle() override { ++releases; }
    // A reference, so the counter must outlive the handles; the test declares it before the
    // elements that own them.
    int& releases;
};

TEST(PromptTarget, ElementsLiveAsLongAsAnyPromptRefersToThem) {
    int releases = 0;
    auto container = AccessibilityElement(std::make_shared<CountedHandle>(releases));
    auto field = AccessibilityElement(std::make_shared<CountedHandle>(releases));
    auto target = std::make_shared<const PromptTarget>(412, container, field, true);
    // With the locals emptied, the target holds the last reference to each of the two handles.
    container = AccessibilityElement();
    field = AccessibilityElement();

    DetectedPrompt first{randomUuid(), DetectedPromptKind::settings, "Touch ID", 412, target};
    DetectedPrompt second = first;
    // The two prompts now own the target between them; copying a prompt shares it.
    target.reset();
    EXPECT_EQ(first.target->field, second.target->field);
    EXPECT_EQ(first, second);

    // Dropping the first prompt leaves one owner, so the count stays 0. Dropping the second
    // destroys the target and both elements, taking it to 2.
    first = DetectedPrompt{};
    EXPECT_EQ(releases, 0);
    second = DetectedPrompt{};
    EXPECT_EQ(releases, 2);
}

TEST(PromptTarget, ElementEqualityIsTheElementsNotTheReferences) {
    struct SameId final : AccessibilityElement::Handle {
        explicit SameId(int id) : id(id) {}
        bool isSameElement(const Handle& other) const override {
            // The cast gives null for a handle of another type, which then compares unequal.
            auto* o = dynamic_cast<const SameId*>(&other);
            return o && o->id == id;
        }
        int id;
    };
    // Each element gets its own handle object, so a and alsoA can be equal only through
    // isSameElement, not by pointer.
    const AccessibilityElement a(std::make_shared<SameId>(1));
    const AccessibilityElement alsoA(std::make_shared<SameId>(1));
    const AccessibilityElement b(std::make_shared<SameId>(2));
    EXPECT_EQ(a, alsoA);
    EXPECT_NE(a, b);
    EXPECT_NE(a, AccessibilityElement());
    EXPECT_EQ(AccessibilityElement(), AccessibilityElement());
    EXPECT_NE(alsoA.as<SameId>(), nullptr);
}

TEST(DetectedPrompt, PromptsWithDifferentTargetInstancesDiffer) {
    auto target = [] {
        return std::make_shared<const PromptTarget>(7, AccessibilityElement(),
                                                    AccessibilityElement(), false);
    };
    const Uuid id = randomUuid();
    // Everything but the target pointer matches: each call of target() allocates a new object with
    // equal contents, and that alone makes the prompts differ.
    EXPECT_NE((DetectedPrompt{id, DetectedPromptKind::admin, "s", 7, target()}),
              (DetectedPrompt{id, DetectedPromptKind::admin, "s", 7, target()}));
}

TEST(DetectedPromptKind, TextAndProtocolKindCorrespondCaseForCase) {
    struct Case {
        DetectedPromptKind kind;
        const char* text;
        PromptKind promptKind;
    };
    const Case cases[] = {{DetectedPromptKind::admin, "admin", PromptKind::admin},
                          {DetectedPromptKind::keychain, "keychain", PromptKind::keychain},
                          {DetectedPromptKind::settings, "settings", PromptKind::settings}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text(c.kind), c.text);
        EXPECT_EQ(promptKind(c.kind), c.promptKind);
        EXPECT_EQ(jsonText(promptKind(c.kind)), c.text);
    }
}

TEST(PromptFillOutcome, EqualWhenTheSameCaseAndForFailedTheSameText) {
    EXPECT_EQ(PromptFillOutcome::failed("no field"), PromptFillOutcome::failed("no field"));
    EXPECT_NE(PromptFillOutcome::failed("no field"), PromptFillOutcome::failed("no button"));
    // An empty reason is still a failure and must not compare equal to a case without one.
    EXPECT_NE(PromptFillOutcome::failed(""), PromptFillOutcome::accepted());
    EXPECT_EQ(PromptFillOutcome::promptGone(), PromptFillOutcome::promptGone());
    EXPECT_NE(PromptFillOutcome::accepted(), PromptFillOutcome::rejected());
    EXPECT_EQ(PromptFillOutcome::failed("x").failureReason(), "x");
}

TEST(FakeTransport, SendsReachOnlyConnectedDevicesThatAccept) {
    testing::FakeTransport transport;
    const Uuid a = randomUuid(), b = randomUuid(), c = randomUuid();
    int changes = 0;
    transport.addObserver([&](const TransportEvent& e) { changes += e.isConnectionChanged(); });
    transport.setConnected({a, b});
    transport.setConnected({a, b});  // no change, no event
    transport.setRefusing({b});
    const Message m = Message::Unpair{};
    EXPECT_TRUE(transport.send(m, {}).empty());
    EXPECT_TRUE(transport.send(m, {c}).empty());
    // Only a qualifies: b is connected but refusing, and c is not connected.
    EXPECT_EQ(transport.send(m, {a, b, c}), (std::set<Uuid>{a}));
    EXPECT_EQ(changes, 1);
    // Sends that reached nobody are recorded too, so the third has index 2, and its `to` keeps the
    // addressed ids, not the accepting ones.
    ASSERT_EQ(transport.sent().size(), 3u);
    EXPECT_EQ(transport.sent()[2].to, (std::set<Uuid>{a, b, c}));
}

}  // namespace
}  // namespace norvanta
