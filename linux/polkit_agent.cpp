#include "linux/polkit_agent.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <clocale>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "linux/polkit_helper.h"

namespace norvanta {

namespace {

constexpr const char* authorityService = "org.freedesktop.PolicyKit1";
constexpr const char* authorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* authorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* agentInterface = "org.freedesktop.PolicyKit1.AuthenticationAgent";
constexpr const char* cancelledError = "org.freedesktop.PolicyKit1.Error.Cancelled";
constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* beginSignature = "sssa{ss}sa(sa{sv})";
// The authority answers at once; a silent one is as good as none.
constexpr int callTimeoutMs = 10000;
constexpr int unregisterTimeoutMs = 1000;

const char* agentIntrospection =
    R"xml(  <interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
    <method name="BeginAuthentication">
      <arg type="s" name="action_id" direction="in"/>
      <arg type="s" name="message" direction="in"/>
      <arg type="s" name="icon_name" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="s" name="cookie" direction="in"/>
      <arg type="a(sa{sv})" name="identities" direction="in"/>
    </method>
    <method name="CancelAuthentication">
      <arg type="s" name="cookie" direction="in"/>
    </method>
  </interface>
)xml";

QDBusConnection connectionFor(const std::string& busAddress, QString& name) {
    if (busAddress.empty()) return QDBusConnection::systemBus();
    // A name of its own per instance: Qt shares connections by name.
    static std::atomic<int> counter{0};
    name = QStringLiteral("norvanta-polkit-agent-%1").arg(++counter);
    return QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
}

// Field 22 of /proc/self/stat: when this process started, in clock ticks after boot, as
// polkit names a process. 0 when it cannot be read.
std::uint64_t processStartTime() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Fields from the third (the state) on; the start time is the 22nd.
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            try {
                return std::stoull(field);
            } catch (...) {
                return 0;
            }
        }
    }
    return 0;
}

std::string bounded(const QString& text) {
    return text.left(300).toStdString();
}

AgentError registrationError(const QDBusError& error) {
    const QString name = error.name();
    if (name == "org.freedesktop.PolicyKit1.Error.Failed" &&
        error.message().contains("already exists")) {
        return AgentError::agentExists;
    }
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.TimedOut" ||
        name == "org.freedesktop.DBus.Error.Disconnected" ||
        name == "org.freedesktop.DBus.Error.NoServer" ||
        name.startsWith("org.freedesktop.DBus.Error.Spawn")) {
        return AgentError::noAuthority;
    }
    return AgentError::refused;
}

}  // namespace

struct PolkitAgent::Impl {
    struct Authentication {
        QDBusMessage call;
        // The run of the check in progress, or 0.
        std::uint64_t run = 0;
        // Names it in the log; the cookie is the authority's secret handle and stays out.
        std::uint64_t number = 0;
    };

    class ExportedObject final : public QDBusVirtualObject {
    public:
        explicit ExportedObject(Impl& impl) : impl_(impl) {}
        bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
            return impl_.handle(message);
        }
        QString introspect(const QString&) const override {
            return QString::fromLatin1(agentIntrospection);
        }

    private:
        Impl& impl_;
    };

    std::shared_ptr<LogSink> log;
    PolkitAgentOptions options;
    QString connectionName;
    QDBusConnection connection;
    Delegate delegate;
    bool started = false;
    bool exported = false;
    bool registered = false;
    // The unique name of the authority that took the registration; empty when none.
    QString authorityOwner;
    // The subject, for registering and unregistering.
    QString subjectKind;
    QString sessionID;
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;
    std::int32_t uid = 0;
    // The session is the user's display session, not one this process runs in.
    bool isDisplaySession = false;
    bool isRegistering = false;
    bool hasReported = false;

    std::map<std::string, Authentication> authentications;
    std::map<std::uint64_t, std::unique_ptr<PolkitHelperRun>> runs;
    std::uint64_t lastRun = 0;
    std::uint64_t lastAuthentication = 0;
    std::unique_ptr<ExportedObject> object;
    std::unique_ptr<QDBusServiceWatcher> ownerWatcher;
    // Parent of every watcher and deferred call: deleting it drops them.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    Impl(std::shared_ptr<LogSink> sink, PolkitAgentOptions agentOptions)
        : log(std::move(sink)),
          options(std::move(agentOptions)),
          connection(connectionFor(options.busAddress, connectionName)) {}

    void logLine(LogLevel level, const std::string& message) const {
        if (!log) return;
        log->write(
            LogRecord{level, "com.corvellian.norvanta", "AuthenticationAgent", message, message});
    }

    void later(std::function<void()> work) {
        QTimer::singleShot(0, context.get(), std::move(work));
    }

    // onRegistered hears the first registration only; later ones (after the authority came
    // back) are logged.
    void reportRegistration(Result<void> result) {
        if (hasReported) return;
        hasReported = true;
        if (delegate.onRegistered) delegate.onRegistered(result);
    }

    void failRegistration(AgentError error, const std::string& why) {
        logLine(LogLevel::error, "Not the authentication agent (" +
                                     std::string(errorDescription(make_error_code(error))) +
                                     "): " + why);
        reportRegistration(fail(error));
    }

    // --- registration ---------------------------------------------------------------------

    void lookUpSession() {
        QDBusMessage call =
            QDBusMessage::createMethodCall(loginService, "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "GetSessionByPID");
        call << static_cast<quint32>(::getpid());
        auto* watcher =
            new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs), context.get());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context.get(),
                         [this](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             QDBusPendingReply<QDBusObjectPath> reply = *finished;
                             if (reply.isError()) {
                                 logLine(LogLevel::info,
                                         "No login session for this process (" +
                                             bounded(reply.error().name()) +
                                             "); trying the user's display session");
                                 lookUpDisplaySession();
                                 return;
                             }
                             readSessionID(reply.value().path());
                         });
    }

    // The session polkit itself takes for a process of the user outside any session: the
    // user's display session (logind's User.Display).
    void lookUpDisplaySession() {
        QDBusMessage call = QDBusMessage::createMethodCall(
            loginService, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetUser");
        call << static_cast<quint32>(::getuid());
        auto* watcher =
            new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs), context.get());
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, context.get(),
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                QDBusPendingReply<QDBusObjectPath> reply = *finished;
                if (reply.isError()) {
                    registerForProcess("logind knows no such user");
                    return;
                }
                QDBusMessage get = QDBusMessage::createMethodCall(
                    loginService, reply.value().path(), "org.freedesktop.DBus.Properties", "Get");
                get << QStringLiteral("org.freedesktop.login1.User") << QStringLiteral("Display");
                auto* next = new QDBusPendingCallWatcher(connection.asyncCall(get, callTimeoutMs),
                                                         context.get());
                QObject::connect(next, &QDBusPendingCallWatcher::finished, context.get(),
                                 [this](QDBusPendingCallWatcher* done) {
                                     done->deleteLater();
                                     QDBusPendingReply<QDBusVariant> display = *done;
                                     QString id;
                                     if (!display.isError()) {
                                         const QDBusArgument value =
                                             display.value().variant().value<QDBusArgument>();
                                         if (value.currentSignature() == "(so)") {
                                             QDBusObjectPath path;
                                             value.beginStructure();
                                             value >> id >> path;
                                             value.endStructure();
                                         }
                                     }
                                     if (id.isEmpty()) {
                                         registerForProcess("the user has no display session");
                                         return;
                                     }
                                     subjectKind = QStringLiteral("unix-session");
                                     sessionID = id;
                                     isDisplaySession = true;
                                     registerAgent();
                                 });
            });
    }

    void readSessionID(const QString& sessionPath) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            loginService, sessionPath, "org.freedesktop.DBus.Properties", "Get");
        call << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("Id");
        auto* watcher =
            new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs), context.get());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context.get(),
                         [this](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             QDBusPendingReply<QDBusVariant> reply = *finished;
                             const QString id =
                                 reply.isError() ? QString() : reply.value().variant().toString();
                             if (id.isEmpty()) {
                                 registerForProcess("the login session has no Id");
                                 return;
                             }
                             subjectKind = QStringLiteral("unix-session");
                             sessionID = id;
                             registerAgent();
                         });
    }

    void registerForProcess(const std::string& why) {
        logLine(LogLevel::info, "Registering for this process alone: " + why);
        isDisplaySession = false;
        startTime = processStartTime();
        if (startTime == 0) {
            failRegistration(AgentError::noSession, "/proc/self/stat gives no start time");
            return;
        }
        subjectKind = QStringLiteral("unix-process");
        pid = static_cast<std::uint32_t>(::getpid());
        uid = static_cast<std::int32_t>(::getuid());
        registerAgent();
    }

    QDBusArgument subjectArgument() const {
        QVariantMap details;
        if (subjectKind == "unix-session") {
            details.insert("session-id", sessionID);
        } else {
            details.insert("pid", QVariant::fromValue<quint32>(pid));
            details.insert("start-time", QVariant::fromValue<quint64>(startTime));
            details.insert("uid", QVariant::fromValue<qint32>(uid));
        }
        QDBusArgument subject;
        subject.beginStructure();
        subject << subjectKind << details;
        subject.endStructure();
        return subject;
    }

    void registerAgent() {
        const QString path = QString::fromStdString(options.objectPath);
        if (!exported) {
            object = std::make_unique<ExportedObject>(*this);
            if (!connection.registerVirtualObject(path, object.get())) {
                object.reset();
                failRegistration(AgentError::refused,
                                 "cannot export the agent at " + options.objectPath);
                return;
            }
            exported = true;
        }
        const char* locale = std::setlocale(LC_MESSAGES, nullptr);
        isRegistering = true;
        QDBusMessage call = QDBusMessage::createMethodCall(
            authorityService, authorityPath, authorityInterface, "RegisterAuthenticationAgent");
        call << QVariant::fromValue(subjectArgument()) << QString::fromLatin1(locale ? locale : "C")
             << path;
        auto* watcher =
            new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs), context.get());
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, context.get(),
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                isRegistering = false;
                const QDBusMessage reply = finished->reply();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    const QDBusError error(reply);
                    // A polkit that does not take the display session for a process outside
                    // any session says the sessions differ; the process itself remains.
                    if (isDisplaySession && error.message().contains("differs")) {
                        registerForProcess("the authority refused the display session");
                        return;
                    }
                    failRegistration(registrationError(error),
                                     bounded(error.name()) + ": " + bounded(error.message()));
                    return;
                }
                // The answer comes from the authority itself: its sender is the name every
                // call to the agent must come from.
                authorityOwner = reply.service();
                registered = true;
                watchOwner();
                logLine(LogLevel::info, "Registered as the authentication agent of " +
                                            subjectText() + " with the authority " +
                                            authorityOwner.toStdString());
                reportRegistration({});
            });
    }

    // When the authority goes (polkitd stopped or upgraded), its authentications go with it;
    // when one takes its name again, the agent registers again with the same subject.
    void watchOwner() {
        if (ownerWatcher) return;
        ownerWatcher = std::make_unique<QDBusServiceWatcher>(
            authorityService, connection, QDBusServiceWatcher::WatchForOwnerChange);
        QObject::connect(
            ownerWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, context.get(),
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                if (!authorityOwner.isEmpty() && oldOwner == authorityOwner) {
                    logLine(LogLevel::error,
                            "The authority went away; no longer the "
                            "authentication agent");
                    authorityOwner.clear();
                    registered = false;
                    withdrawAll();
                }
                if (!newOwner.isEmpty() && !registered && !isRegistering) {
                    logLine(LogLevel::info, "The authority is back; registering again");
                    registerAgent();
                }
            });
    }

    std::string subjectText() const {
        if (subjectKind == "unix-session") return "unix-session:" + sessionID.toStdString();
        return "unix-process:" + std::to_string(pid) + ":" + std::to_string(startTime);
    }

    // --- calls from the authority ----------------------------------------------------------

    void refuse(const QDBusMessage& message, const QString& name, const QString& text) {
        connection.send(message.createErrorReply(name, text));
    }

    bool handle(const QDBusMessage& message) {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        if (!message.interface().isEmpty() && message.interface() != agentInterface) return false;
        const QString member = message.member();
        if (member != "BeginAuthentication" && member != "CancelAuthentication") return false;
        if (authorityOwner.isEmpty() || message.service() != authorityOwner) {
            logLine(LogLevel::error, "Refused " + member.toStdString() + " from " +
                                         bounded(message.service()) + ": not the authority");
            refuse(message, "org.freedesktop.DBus.Error.AccessDenied",
                   "Only the authority may call the authentication agent");
            return true;
        }
        if (member == "BeginAuthentication") {
            begin(message);
        } else {
            cancel(message);
        }
        return true;
    }

    void begin(const QDBusMessage& message) {
        if (message.signature() != beginSignature) {
            refuse(message, "org.freedesktop.DBus.Error.InvalidArgs",
                   "BeginAuthentication takes " + QString::fromLatin1(beginSignature));
            return;
        }
        const QList<QVariant> arguments = message.arguments();
        AgentRequest request;
        request.actionID = arguments[0].toString().toStdString();
        request.message = arguments[1].toString().toStdString();
        request.iconName = arguments[2].toString().toStdString();
        const auto details = qdbus_cast<QMap<QString, QString>>(arguments[3]);
        for (auto it = details.begin(); it != details.end(); ++it) {
            request.details.emplace(it.key().toStdString(), it.value().toStdString());
        }
        request.cookie = arguments[4].toString().toStdString();
        const QDBusArgument identities = arguments[5].value<QDBusArgument>();
        identities.beginArray();
        while (!identities.atEnd()) {
            QString kind;
            QVariantMap fields;
            identities.beginStructure();
            identities >> kind >> fields;
            identities.endStructure();
            AgentIdentity identity;
            if (kind == "unix-user" && fields.value("uid").canConvert<quint32>()) {
                identity = {AgentIdentity::Kind::unixUser, fields.value("uid").value<quint32>()};
            } else if (kind == "unix-group" && fields.value("gid").canConvert<quint32>()) {
                identity = {AgentIdentity::Kind::unixGroup, fields.value("gid").value<quint32>()};
            }
            request.identities.push_back(identity);
        }
        identities.endArray();
        if (request.cookie.empty() || authentications.count(request.cookie)) {
            refuse(message, "org.freedesktop.DBus.Error.InvalidArgs",
                   "The cookie is empty or already in use");
            return;
        }
        message.setDelayedReply(true);
        const std::uint64_t number = ++lastAuthentication;
        authentications.emplace(request.cookie, Authentication{message, 0, number});
        logLine(LogLevel::info, "Authentication " + std::to_string(number) + " begins for " +
                                    request.actionID.substr(0, 200));
        if (delegate.onBegin) delegate.onBegin(request);
    }

    void cancel(const QDBusMessage& message) {
        if (message.signature() != "s") {
            refuse(message, "org.freedesktop.DBus.Error.InvalidArgs",
                   "CancelAuthentication takes a cookie");
            return;
        }
        const std::string cookie = message.arguments()[0].toString().toStdString();
        connection.send(message.createReply());
        if (!authentications.count(cookie)) return;
        logLine(LogLevel::info, "Authentication " + std::to_string(authentications[cookie].number) +
                                    " withdrawn by the authority");
        withdraw(cookie);
    }

    // The authority gave the authentication up: stop its check, close its call, tell the
    // delegate.
    void withdraw(const std::string& cookie) {
        finishAuthentication(cookie, true);
        if (delegate.onCancel) delegate.onCancel(cookie);
    }

    void withdrawAll() {
        std::vector<std::string> cookies;
        for (const auto& entry : authentications) cookies.push_back(entry.first);
        for (const auto& cookie : cookies) withdraw(cookie);
    }

    void finishAuthentication(const std::string& cookie, bool dismissed) {
        auto found = authentications.find(cookie);
        if (found == authentications.end()) return;
        if (found->second.run) {
            auto run = runs.find(found->second.run);
            if (run != runs.end()) run->second->stop();
        }
        const QDBusMessage reply =
            dismissed ? found->second.call.createErrorReply(
                            cancelledError, QStringLiteral("The authentication was dismissed"))
                      : found->second.call.createReply();
        authentications.erase(found);
        connection.send(reply);
    }

    // --- checks ---------------------------------------------------------------------------

    void check(const std::string& cookie, const std::string& userName, SecretBytes password,
               std::function<void(AgentCheck)> completion) {
        auto found = authentications.find(cookie);
        if (found == authentications.end() || found->second.run != 0) {
            password.wipe();
            logLine(LogLevel::error, found == authentications.end()
                                         ? "Password check refused: no such authentication"
                                         : "Password check refused: one already runs for it");
            later([completion] {
                if (completion) completion(AgentCheck::ended);
            });
            return;
        }
        const std::uint64_t id = ++lastRun;
        found->second.run = id;
        PolkitHelperRun::Options runOptions{options.helperPath, options.checkTimeoutSeconds, log};
        runs.emplace(id, std::make_unique<PolkitHelperRun>(
                             runOptions, userName, cookie, std::move(password),
                             [this, id, cookie, completion](AgentCheck result) {
                                 auto still = authentications.find(cookie);
                                 if (still != authentications.end() && still->second.run == id) {
                                     still->second.run = 0;
                                 }
                                 // Not from inside the run's own callback.
                                 later([this, id] { runs.erase(id); });
                                 if (completion) completion(result);
                             }));
    }

    ~Impl() {
        context.reset();
        runs.clear();
        for (auto& entry : authentications) {
            connection.send(entry.second.call.createErrorReply(
                cancelledError, QStringLiteral("The authentication agent went away")));
        }
        authentications.clear();
        ownerWatcher.reset();
        if (registered) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(authorityService, authorityPath, authorityInterface,
                                               "UnregisterAuthenticationAgent");
            call << QVariant::fromValue(subjectArgument())
                 << QString::fromStdString(options.objectPath);
            const QDBusMessage reply = connection.call(call, QDBus::Block, unregisterTimeoutMs);
            if (reply.type() == QDBusMessage::ErrorMessage) {
                logLine(LogLevel::info, "Unregistering failed: " + bounded(reply.errorName()));
            }
        }
        if (exported) connection.unregisterObject(QString::fromStdString(options.objectPath));
        object.reset();
        if (!connectionName.isEmpty()) QDBusConnection::disconnectFromBus(connectionName);
    }
};

PolkitAgent::PolkitAgent(std::shared_ptr<LogSink> log, PolkitAgentOptions options)
    : impl_(std::make_unique<Impl>(std::move(log), std::move(options))) {}

PolkitAgent::~PolkitAgent() = default;

void PolkitAgent::start(Delegate delegate) {
    Impl& impl = *impl_;
    if (impl.started) return;
    impl.started = true;
    impl.delegate = std::move(delegate);
    if (!impl.connection.isConnected()) {
        impl.later([&impl] {
            impl.failRegistration(
                AgentError::noAuthority,
                "no system bus: " + bounded(impl.connection.lastError().message()));
        });
        return;
    }
    impl.lookUpSession();
}

void PolkitAgent::check(const std::string& cookie, const std::string& userName,
                        SecretBytes password, std::function<void(AgentCheck)> completion) {
    impl_->check(cookie, userName, std::move(password), std::move(completion));
}

void PolkitAgent::complete(const std::string& cookie, bool dismissed) {
    if (!impl_->authentications.count(cookie)) return;
    impl_->logLine(LogLevel::info, "Authentication " +
                                       std::to_string(impl_->authentications[cookie].number) +
                                       (dismissed ? " dismissed" : " completed"));
    impl_->finishAuthentication(cookie, dismissed);
}

std::string PolkitAgent::subject() const {
    return impl_->registered ? impl_->subjectText() : std::string();
}

}  // namespace norvanta
