// PortalShortcuts against a stand-in desktop portal (tests/wayland/fake-global-shortcuts.py) on
// a D-Bus daemon of the test's own.

#include "PortalShortcuts.h"
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace
{

// Tests PortalShortcuts over D-Bus against a scripted portal on a private bus, and once against
// the real KDE portal and kglobalaccel on another. Each test builds its own PortalShortcuts from a
// bus address, drives it through bind() and watches its bound and activated signals with
// QSignalSpy. The test speaks to the scripted portal over a separate Connection: control() calls
// its FakePortal interface to set a mode, reset it or fire presses, and portalState() reads back a
// JSON record of what it was asked. init() resets that record before every test, so counts and
// "last" entries belong to the current test alone.
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
constexpr int deadlineMs = 10000;

// The test's connection, through which it plays the desktop's part.
class Connection
{
public:
    // The counter gives every Connection a fresh name, since connectToBus hands back the already
    // open connection when a name is reused, and the next test would then share the last one's
    // state.
    explicit Connection(const QString& address)
      : name_(QStringLiteral("portal-test-%1").arg(++count_))
      , bus_(QDBusConnection::connectToBus(address, name_))
    {
    }
    // Closing by name ends the connection at once, so it does not linger on the bus into the next
    // test.
    ~Connection() { QDBusConnection::disconnectFromBus(name_); }
    QDBusConnection bus() const { return bus_; }

private:
    static inline int count_ = 0;
    QString name_;
    QDBusConnection bus_;
};

// Reaches the scripted portal through its own control interface under the portal's service name.
// The call blocks for up to ten seconds and returns either the reply or the error message, which
// callers check through its type.
QDBusMessage control(QDBusConnection bus, const QString& method, const QVariantList& arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(
      portalService, portalPath, QStringLiteral("org.ombrix.FakePortal"), method);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, deadlineMs);
}

// The scripted portal reports its whole record as one JSON string; an answer that does not parse
// as an object gives an empty object, so later lookups yield undefined values.
QJsonObject portalState(QDBusConnection bus)
{
    const QDBusReply<QString> state = control(bus, QStringLiteral("State"));
    return QJsonDocument::fromJson(state.value().toUtf8()).object();
}

// The record keeps every BindShortcuts call in order; the last is the one just made, and with none
// an empty object is returned so field lookups still work.
QJsonObject lastBind(QDBusConnection bus)
{
    const QJsonArray binds = portalState(bus).value(QStringLiteral("binds")).toArray();
    return binds.isEmpty() ? QJsonObject() : binds.last().toObject();
}

// With an empty session the choice of session is left to the scripted portal; the activation test
// expects such a press to reach the session it has just bound.
void activate(QDBusConnection bus, const QString& id, const QString& session = {})
{
    control(bus, QStringLiteral("Activate"), { id, session });
}

// Action 4 has a lowercase letter on purpose: the portal is asked for "CTRL+ALT+m", while
// triggers() is expected to report "Ctrl+Alt+M".
const QList<PortalShortcuts::Shortcut> fiveShortcuts = {
    { 1, QLatin1Char('C'), QStringLiteral("Copy the picture to the clipboard") },
    { 2, QLatin1Char('S'), QStringLiteral("Save the picture to a file") },
    { 3, QLatin1Char('Z'), QStringLiteral("Show the zoom window") },
    { 4, QLatin1Char('m'), QStringLiteral("Minimise the frame") },
    { 5, QLatin1Char('Q'), QStringLiteral("Close Ombrix") },
};

// What the portal should receive for a set: (id, {description, preferred_trigger}).
QJsonArray portalForm(const QList<PortalShortcuts::Shortcut>& shortcuts)
{
    QJsonArray form;
    for (const PortalShortcuts::Shortcut& shortcut : shortcuts) {
        // Each entry pairs the id "ombrix-" plus the action with its description and a trigger
        // built from the lowered letter; action 2 with 'S' becomes ["ombrix-2", {"description":
        // ..., "preferred_trigger": "CTRL+ALT+s"}].
        form.append(
          QJsonArray{ QStringLiteral("ombrix-%1").arg(shortcut.action),
                      QJsonObject{ { QStringLiteral("description"), shortcut.description },
                                   { QStringLiteral("preferred_trigger"),
                                     QStringLiteral("CTRL+ALT+") + shortcut.letter.toLower() } } });
    }
    return form;
}

} // namespace

// Two private buses are started once for the whole case: one runs the scripted portal, the other
// holds no portal at all for the case where the desktop offers none.
class PortalShortcutsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void offered_data();
    void offered();
    void bindAsksForTheShortcuts_data();
    void bindAsksForTheShortcuts();
    void activation_data();
    void activation();
    void onlyThePortalActivates_data();
    void onlyThePortalActivates();
    void refusal_data();
    void refusal();
    void bindsWithTheSessionWhereTheDesktopDoes();
    void bindAgainWithAnotherLetter();
    void bindAgainWhileTheDesktopAsks();
    void kdePlasmaBindsAndRunsThem();

private:
    // Returns false if no bound signal comes within the deadline, and true only when exactly one
    // has come; ok and why are always taken from the first.
    bool bindAndWait(PortalShortcuts& shortcuts,
                     const QList<PortalShortcuts::Shortcut>& set,
                     bool& ok,
                     QString& why);

    std::unique_ptr<testbus::PrivateBus> portalBus_;
    std::unique_ptr<testbus::PrivateBus> emptyBus_;
    QString portalAddress_;
    QString emptyAddress_;
    std::unique_ptr<testbus::Child> fake_;
    std::unique_ptr<Connection> connection_;
};

void PortalShortcutsTest::initTestCase()
{
    // start() returns an empty string on success and the reason otherwise, which becomes the
    // failure message.
    for (auto* bus : { &portalBus_, &emptyBus_ }) {
        *bus = std::make_unique<testbus::PrivateBus>();
        const std::string why = (*bus)->start();
        QVERIFY2(why.empty(), why.c_str());
    }
    portalAddress_ = QString::fromStdString(portalBus_->address());
    emptyAddress_ = QString::fromStdString(emptyBus_->address());
    std::string why;
    // Starts the portal script on the portal bus; a null result means it did not start, with the
    // reason left in why.
    fake_ = portalBus_->standIn(FAKE_PORTAL_SCRIPT, why);
    QVERIFY2(fake_, why.c_str());
}

void PortalShortcutsTest::cleanupTestCase()
{
    // The connection ends before the portal process and the process before the bus it runs on, so
    // nothing is torn down under a live user.
    connection_.reset();
    fake_.reset();
    portalBus_.reset();
    emptyBus_.reset();
}

void PortalShortcutsTest::init()
{
    connection_ = std::make_unique<Connection>(portalAddress_);
    QVERIFY(connection_->bus().isConnected());
    // Reset must be answered, or every later check of the record would be read against state left
    // from an earlier test.
    const QDBusMessage reset = control(connection_->bus(), QStringLiteral("Reset"));
    QVERIFY2(reset.type() == QDBusMessage::ReplyMessage, qPrintable(reset.errorMessage()));
}

void PortalShortcutsTest::cleanup()
{
    connection_.reset();
}

bool PortalShortcutsTest::bindAndWait(PortalShortcuts& shortcuts,
                                      const QList<PortalShortcuts::Shortcut>& set,
                                      bool& ok,
                                      QString& why)
{
    QSignalSpy bound(&shortcuts, &PortalShortcuts::bound);
    shortcuts.bind(set, QStringLiteral("x11:4a00007"));
    // bind() may emit bound before it returns, as it does when no portal is offered, so the spy is
    // only waited on when it is still empty.
    if (bound.isEmpty() && !bound.wait(deadlineMs)) {
        return false;
    }
    ok = bound.first().at(0).toBool();
    why = bound.first().at(1).toString();
    // Checked right after the first signal, so a second bound sent later is not seen here.
    return bound.count() == 1;
}

void PortalShortcutsTest::offered_data()
{
    QTest::addColumn<bool>("withPortal");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("offered");

    QTest::addRow("a portal with global shortcuts") << true << "normal" << true;
    QTest::addRow("a portal without global shortcuts") << true << "without-shortcuts" << false;
    QTest::addRow("a portal that does not answer") << true << "silent" << false;
    // The mode is unused in this row, since SetMode is only sent when a portal is present.
    QTest::addRow("no portal on the bus") << false << "" << false;
}

// The answer comes at once, and within about a second even from a portal that hangs: it is asked
// while the program starts. The portal hears of it once, however often it is asked, and where
// there are no global shortcuts, bind() says so at once without asking the portal anything.
void PortalShortcutsTest::offered()
{
    QFETCH(bool, withPortal);
    QFETCH(QString, mode);
    QFETCH(bool, offered);

    QDBusConnection bus = connection_->bus();
    if (withPortal) {
        QCOMPARE(control(bus, QStringLiteral("SetMode"), { mode }).type(),
                 QDBusMessage::ReplyMessage);
    }
    // The empty bus has nobody owning the portal's service name.
    PortalShortcuts shortcuts(withPortal ? portalAddress_ : emptyAddress_);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(shortcuts.offered(), offered);
    // 1500 ms leaves room above the roughly one second that the existing comment allows a hanging
    // portal.
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));

    // A snapshot of the call counts taken after the first answer; the second offered() and the
    // refused bind must leave them unchanged.
    const QJsonObject before = withPortal ? portalState(bus) : QJsonObject();
    QCOMPARE(shortcuts.offered(), offered);
    if (!offered) {
        QSignalSpy bound(&shortcuts, &PortalShortcuts::bound);
        // No parent window is given here; the signal is counted straight away, without waiting,
        // because it is expected to come from within bind().
        shortcuts.bind(fiveShortcuts);
        QCOMPARE(bound.count(), 1);
        QCOMPARE(bound.first().at(0).toBool(), false);
        QCOMPARE(bound.first().at(1).toString(),
                 QStringLiteral("The desktop offers no global shortcuts portal."));
    }
    if (withPortal) {
        QCOMPARE(portalState(bus).value(QStringLiteral("called")),
                 before.value(QStringLiteral("called")));
    }
    // The caller that asked for the version had registered the app id first.
    if (withPortal && mode != QLatin1String("silent")) {
        // last_caller is the unique name of the connection that made the last portal call, and
        // app_ids maps such names to the app id they registered. The silent mode is left out of
        // this check.
        const QJsonObject appIds = before.value(QStringLiteral("app_ids")).toObject();
        const QString caller = before.value(QStringLiteral("last_caller")).toString();
        QVERIFY(!caller.isEmpty());
        QCOMPARE(appIds.value(caller).toString(), PortalShortcuts::appId);
    }
}

void PortalShortcutsTest::bindAsksForTheShortcuts_data()
{
    QTest::addColumn<QString>("mode");
    // Both rows must bind alike: the scripted portal reports the new session handle either as a
    // string or as an object path.
    QTest::addRow("session handle as a string") << "normal";
    QTest::addRow("session handle as an object path") << "session-path";
}

void PortalShortcutsTest::bindAsksForTheShortcuts()
{
    QFETCH(QString, mode);
    QDBusConnection bus = connection_->bus();
    QCOMPARE(control(bus, QStringLiteral("SetMode"), { mode }).type(), QDBusMessage::ReplyMessage);

    PortalShortcuts shortcuts(portalAddress_);
    bool ok = false;
    QString why;
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, why));
    QVERIFY2(ok, qPrintable(why));
    QVERIFY(why.isEmpty());

    const QJsonObject state = portalState(bus);
    const QJsonObject bind = lastBind(bus);
    // The connection that sent BindShortcuts must be the one that registered
    // PortalShortcuts::appId.
    QCOMPARE(state.value(QStringLiteral("app_ids"))
               .toObject()
               .value(bind.value(QStringLiteral("sender")).toString())
               .toString(),
             PortalShortcuts::appId);
    // The bind must use the session the portal created most recently, not an older one.
    QCOMPARE(bind.value(QStringLiteral("session")), state.value(QStringLiteral("latest_session")));
    QCOMPARE(bind.value(QStringLiteral("shortcuts")).toArray(), portalForm(fiveShortcuts));
    // The window handle given to bind() reaches the portal unchanged.
    QCOMPARE(bind.value(QStringLiteral("parent_window")).toString(), QStringLiteral("x11:4a00007"));

    // triggers() maps each action to its trigger written in upper case, so 'm' of action 4 reads
    // "Ctrl+Alt+M".
    const QHash<int, QString> triggers{ { 1, "Ctrl+Alt+C" },
                                        { 2, "Ctrl+Alt+S" },
                                        { 3, "Ctrl+Alt+Z" },
                                        { 4, "Ctrl+Alt+M" },
                                        { 5, "Ctrl+Alt+Q" } };
    QCOMPARE(shortcuts.triggers(), triggers);
}

void PortalShortcutsTest::activation_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("otherSession");
    QTest::addColumn<int>("action"); // 0: none

    // The rows cover our bound ids, another program's id, one of our ids outside the five bound,
    // and a bound id pressed in a session that is not ours.
    QTest::addRow("ombrix-3 runs the third action") << "ombrix-3" << false << 3;
    QTest::addRow("ombrix-5 runs the fifth action") << "ombrix-5" << false << 5;
    QTest::addRow("an id of another program") << "screenshot-3" << false << 0;
    QTest::addRow("an id of ours that was not bound") << "ombrix-7" << false << 0;
    QTest::addRow("our id in another session") << "ombrix-3" << true << 0;
}

// After each press the stand-in sends ombrix-1 as well: once its signal is in, any signal sent
// before it would be in too.
void PortalShortcutsTest::activation()
{
    QFETCH(QString, id);
    QFETCH(bool, otherSession);
    QFETCH(int, action);

    QDBusConnection bus = connection_->bus();
    PortalShortcuts shortcuts(portalAddress_);
    bool ok = false;
    QString why;
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, why));
    QVERIFY2(ok, qPrintable(why));

    QSignalSpy activated(&shortcuts, &PortalShortcuts::activated);
    // A session path under the portal's session tree that the bind did not create.
    const QString session =
      otherSession ? QStringLiteral("/org/freedesktop/portal/desktop/session/1_999/ombrix_session1")
                   : QString();
    activate(bus, id, session);
    // Pressed after the case under test, ombrix-1 marks the end: once action 1 is in, the first
    // press has been dealt with.
    activate(bus, QStringLiteral("ombrix-1"));
    QTRY_VERIFY_WITH_TIMEOUT(!activated.isEmpty() && activated.last().at(0).toInt() == 1,
                             deadlineMs);
    QList<int> actions;
    for (const QList<QVariant>& signal : std::as_const(activated)) {
        actions.append(signal.at(0).toInt());
    }
    // A row that runs nothing expects only the marker, so "ombrix-7" gives {1} and "ombrix-5"
    // gives {5, 1}.
    const QList<int> expected = action ? QList<int>{ action, 1 } : QList<int>{ 1 };
    QCOMPARE(actions, expected);
}

void PortalShortcutsTest::onlyThePortalActivates_data()
{
    QTest::addColumn<bool>("toUs");
    QTest::addRow("sent to everyone") << false;
    QTest::addRow("sent to us alone") << true;
}

// Only the portal tells of a press: Activated for our session and our shortcuts (save, close)
// from another connection on the bus, to everyone or to our connection alone, runs nothing; the
// portal's own, after them, runs its action.
void PortalShortcutsTest::onlyThePortalActivates()
{
    QFETCH(bool, toUs);

    QDBusConnection bus = connection_->bus();
    PortalShortcuts shortcuts(portalAddress_);
    bool ok = false;
    QString why;
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, why));
    QVERIFY2(ok, qPrintable(why));
    // The session and the unique bus name of PortalShortcuts' connection are read from the
    // portal's own record of the bind; unique names always begin with ':'.
    const QJsonObject bind = lastBind(bus);
    const QString session = bind.value(QStringLiteral("session")).toString();
    const QString us = bind.value(QStringLiteral("sender")).toString();
    QVERIFY(!session.isEmpty() && us.startsWith(QLatin1Char(':')));

    QSignalSpy activated(&shortcuts, &PortalShortcuts::activated);
    for (const QString& id : { QStringLiteral("ombrix-2"), QStringLiteral("ombrix-5") }) {
        // The signal goes out from the test's connection, not from the portal's, either broadcast
        // or aimed at PortalShortcuts' unique name alone.
        QDBusMessage forged = toUs
                                ? QDBusMessage::createTargetedSignal(
                                    us, portalPath, shortcutsInterface, QStringLiteral("Activated"))
                                : QDBusMessage::createSignal(
                                    portalPath, shortcutsInterface, QStringLiteral("Activated"));
        // The arguments follow Activated: session handle, shortcut id, a timestamp and an empty
        // options map, the same shape the portal would send.
        forged << QVariant::fromValue(QDBusObjectPath(session)) << id << quint64(1)
               << QVariantMap();
        QVERIFY(bus.send(forged));
    }
    // The portal's own press, sent after the two forged ones, marks the end as in the activation
    // test.
    activate(bus, QStringLiteral("ombrix-1"));
    QTRY_VERIFY_WITH_TIMEOUT(!activated.isEmpty() && activated.last().at(0).toInt() == 1,
                             deadlineMs);
    QList<int> actions;
    for (const QList<QVariant>& signal : std::as_const(activated)) {
        actions.append(signal.at(0).toInt());
    }
    QCOMPARE(actions, QList<int>{ 1 });
}

void PortalShortcutsTest::refusal_data()
{
    // The response codes are those of a portal Request: 0 succeeded, 1 the user cancelled, 2
    // anything else.
    QTest::addColumn<uint>("response");
    QTest::addColumn<QString>("why");

    QTest::addRow("refused by the user") << 1u << "The user refused the global shortcuts.";
    QTest::addRow("failed") << 2u << "The desktop portal could not bind the global shortcuts.";
    // KDE Plasma 5.27 opens its settings and binds nothing: the keys still need the focus.
    QTest::addRow("answered, none bound")
      << 0u << "The desktop portal bound none of the shortcuts.";
}

// A refusal, or a bind that binds nothing, says why, lets the session go, and the next bind
// asks anew.
void PortalShortcutsTest::refusal()
{
    QFETCH(uint, response);
    QFETCH(QString, why);

    QDBusConnection bus = connection_->bus();
    // SetRefuse makes the scripted portal answer the bind with the given response.
    QCOMPARE(control(bus, QStringLiteral("SetRefuse"), { response }).type(),
             QDBusMessage::ReplyMessage);
    PortalShortcuts shortcuts(portalAddress_);
    // ok starts true, so the check below proves bindAndWait set it to false.
    bool ok = true;
    QString given;
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, given));
    QVERIFY(!ok);
    QCOMPARE(given, why);
    QVERIFY(shortcuts.triggers().isEmpty());
    const QString refusedSession = lastBind(bus).value(QStringLiteral("session")).toString();
    // The session is closed after bound is emitted, so the record is polled until the refused
    // session shows up among the closed ones.
    QTRY_VERIFY_WITH_TIMEOUT(
      portalState(bus).value(QStringLiteral("closed")).toArray().contains(refusedSession),
      deadlineMs);

    // The second bind uses the same object and must succeed and fill all five triggers, so nothing
    // from the refusal is kept.
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, given));
    QVERIFY2(ok, qPrintable(given));
    QCOMPARE(shortcuts.triggers().size(), fiveShortcuts.size());
}

// KDE Plasma 5.27 binds the shortcuts given with the session, and its BindShortcuts would only
// open its settings: bound at the session's creation, they are not asked for again, and their
// presses run the actions.
void PortalShortcutsTest::bindsWithTheSessionWhereTheDesktopDoes()
{
    QDBusConnection bus = connection_->bus();
    QCOMPARE(control(bus, QStringLiteral("SetMode"), { QStringLiteral("binds-at-create") }).type(),
             QDBusMessage::ReplyMessage);
    // Counts the BindShortcuts calls the scripted portal has received.
    const auto binds = [&] {
        return portalState(bus)
          .value(QStringLiteral("called"))
          .toObject()
          .value(QStringLiteral("BindShortcuts"))
          .toInt();
    };
    const int bindsBefore = binds();
    PortalShortcuts shortcuts(portalAddress_);
    bool ok = false;
    QString why;
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, why));
    QVERIFY2(ok, qPrintable(why));
    QCOMPARE(shortcuts.triggers().size(), fiveShortcuts.size());
    QCOMPARE(shortcuts.triggers().value(1), QStringLiteral("Ctrl+Alt+C"));

    const QJsonObject state = portalState(bus);
    // In this mode no BindShortcuts call is made: the shortcuts travel with CreateSession instead.
    QCOMPARE(binds(), bindsBefore);
    // creates records the shortcuts given with each CreateSession, which must be the same five in
    // portal form.
    const QJsonArray creates = state.value(QStringLiteral("creates")).toArray();
    QVERIFY(!creates.isEmpty());
    QCOMPARE(creates.last().toObject().value(QStringLiteral("shortcuts")).toArray(),
             portalForm(fiveShortcuts));

    QSignalSpy activated(&shortcuts, &PortalShortcuts::activated);
    // The press is sent with an empty session, which here must reach the session created for the
    // bind.
    QCOMPARE(
      control(bus, QStringLiteral("Activate"), { QStringLiteral("ombrix-1"), QString() }).type(),
      QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, deadlineMs);
    QCOMPARE(activated.at(0).at(0).toInt(), 1);
}

// The portal binds a session's shortcuts once: a changed letter goes to a new session, and the
// old one, closed, no longer runs anything.
void PortalShortcutsTest::bindAgainWithAnotherLetter()
{
    QDBusConnection bus = connection_->bus();
    PortalShortcuts shortcuts(portalAddress_);
    bool ok = false;
    QString why;
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, why));
    QVERIFY2(ok, qPrintable(why));
    const QString first = lastBind(bus).value(QStringLiteral("session")).toString();

    QList<PortalShortcuts::Shortcut> changed = fiveShortcuts;
    // Index 1 holds action 2, so 'S' turns into 'P' and only that entry changes.
    changed[1].letter = QLatin1Char('P');
    QVERIFY(bindAndWait(shortcuts, changed, ok, why));
    QVERIFY2(ok, qPrintable(why));
    const QJsonObject state = portalState(bus);
    const QJsonObject bind = lastBind(bus);
    const QString second = bind.value(QStringLiteral("session")).toString();
    QVERIFY(second != first);
    QCOMPARE(bind.value(QStringLiteral("shortcuts")).toArray(), portalForm(changed));
    // The second entry's options must ask for "CTRL+ALT+p", the lowered form of the new letter.
    QCOMPARE(bind.value(QStringLiteral("shortcuts"))
               .toArray()
               .at(1)
               .toArray()
               .at(1)
               .toObject()
               .value(QStringLiteral("preferred_trigger")),
             QStringLiteral("CTRL+ALT+p"));
    // The state is read after the second bind has finished, by which time the first session must
    // already be closed.
    QVERIFY(state.value(QStringLiteral("closed")).toArray().contains(first));
    QCOMPARE(shortcuts.triggers().value(2), QStringLiteral("Ctrl+Alt+P"));

    QSignalSpy activated(&shortcuts, &PortalShortcuts::activated);
    // A press in the closed first session must run nothing; the press of action 2 in the new
    // session is the only one expected.
    activate(bus, QStringLiteral("ombrix-3"), first);
    activate(bus, QStringLiteral("ombrix-2"), second);
    QTRY_VERIFY_WITH_TIMEOUT(!activated.isEmpty() && activated.last().at(0).toInt() == 2,
                             deadlineMs);
    // Exactly one activation, action 2, shows the old session's ombrix-3 press was dropped.
    QCOMPARE(activated.count(), 1);
}

// The user changed a letter while the desktop's dialog was still up: the unanswered request is
// closed, which takes the dialog down, and so is its session; the new set is bound in a new one,
// and the request given up is answered by nothing.
void PortalShortcutsTest::bindAgainWhileTheDesktopAsks()
{
    QDBusConnection bus = connection_->bus();
    QCOMPARE(control(bus, QStringLiteral("SetMode"), { QStringLiteral("unanswered-bind") }).type(),
             QDBusMessage::ReplyMessage);
    // Binds recorded so far, so the wait below can tell when this test's bind has reached the
    // portal.
    const qsizetype bindsBefore = portalState(bus).value(QStringLiteral("binds")).toArray().size();
    PortalShortcuts shortcuts(portalAddress_);
    QSignalSpy bound(&shortcuts, &PortalShortcuts::bound);
    // Bound is not waited for here: in this mode the portal records the bind but never answers it.
    shortcuts.bind(fiveShortcuts);
    QTRY_VERIFY_WITH_TIMEOUT(portalState(bus).value(QStringLiteral("binds")).toArray().size() ==
                               bindsBefore + 1,
                             deadlineMs);
    const QJsonObject asked = lastBind(bus);

    // Back to normal, so the second bind is answered.
    QCOMPARE(control(bus, QStringLiteral("SetMode"), { QStringLiteral("normal") }).type(),
             QDBusMessage::ReplyMessage);
    QList<PortalShortcuts::Shortcut> changed = fiveShortcuts;
    // Index 0 holds action 1, whose 'C' becomes 'K'.
    changed[0].letter = QLatin1Char('K');
    bool ok = false;
    QString why;
    QVERIFY(bindAndWait(shortcuts, changed, ok, why));
    QVERIFY2(ok, qPrintable(why));
    QCOMPARE(shortcuts.triggers().value(1), QStringLiteral("Ctrl+Alt+K"));
    // This spy was attached before the first bind, so a count of one shows that the given-up
    // request emitted nothing of its own.
    QCOMPARE(bound.count(), 1);

    const QJsonObject state = portalState(bus);
    // Both the unanswered request and its session must be in the closed lists, and the last bind
    // must use a different session.
    QVERIFY(state.value(QStringLiteral("closed_requests"))
              .toArray()
              .contains(asked.value(QStringLiteral("request"))));
    QVERIFY(state.value(QStringLiteral("closed"))
              .toArray()
              .contains(asked.value(QStringLiteral("session"))));
    QVERIFY(lastBind(bus).value(QStringLiteral("session")) !=
            asked.value(QStringLiteral("session")));
}

// KDE Plasma 5.27's own portal backend and its global shortcuts daemon (kglobalaccel), on a bus
// of their own: the five shortcuts bound, and a press that the daemon runs (as its keys would)
// reaching the program as the action.
void PortalShortcutsTest::kdePlasmaBindsAndRunsThem()
{
    // The paths are where the packages put these programs; a missing one fails the test with a
    // message pointing at the install script.
    const QString accel = QStandardPaths::findExecutable(QStringLiteral("kglobalaccel5"));
    const QString backend =
      QStringLiteral("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde");
    const QString frontend = QStringLiteral("/usr/libexec/xdg-desktop-portal");
    const QString portalFile = QStringLiteral("/usr/share/xdg-desktop-portal/portals/kde.portal");
    for (const QString& needed : { accel, backend, frontend, portalFile }) {
        QVERIFY2(!needed.isEmpty() && QFileInfo::exists(needed),
                 qPrintable("not installed: " + needed + " (scripts/deps test installs it)"));
    }
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"),
             "kglobalaccel needs an X server (scripts/xsession)");
    testbus::PrivateBus bus;
    const std::string started = bus.start();
    QVERIFY2(started.empty(), started.c_str());
    const QString address = QString::fromStdString(bus.address());
    // A temporary home keeps the daemon's and the portal's settings out of the user's own.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QDir(home.path()).mkpath(QStringLiteral("portals"));
    // The portal reads its backend description from XDG_DESKTOP_PORTAL_DIR, so the file is copied
    // into the home's portals directory.
    QVERIFY(QFile::copy(portalFile, home.filePath(QStringLiteral("portals/kde.portal"))));
    const testbus::Child::Settings settings{
        { "DBUS_SESSION_BUS_ADDRESS", bus.address() },
        { "HOME", home.path().toStdString() },
        { "XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toStdString() },
        { "XDG_CURRENT_DESKTOP", "KDE" },
        { "XDG_DESKTOP_PORTAL_DIR", home.filePath(QStringLiteral("portals")).toStdString() },
        { "QT_QPA_PLATFORM", "xcb" },
    };
    // Started in this order, each waiting for its bus name before the next starts: the daemon,
    // then the KDE backend, then the portal frontend in front of it.
    const QString programs[3] = { accel, backend, frontend };
    const QString names[3] = { QStringLiteral("org.kde.kglobalaccel"),
                               QStringLiteral("org.freedesktop.impl.portal.desktop.kde"),
                               portalService };
    // The test's own view of this bus, used to watch names and to talk to the daemon.
    const Connection watcher(address);
    // Declared after the bus: they end before it does.
    std::vector<std::unique_ptr<testbus::Child>> services;
    for (int i = 0; i < 3; ++i) {
        services.push_back(
          std::make_unique<testbus::Child>(std::vector<std::string>{ programs[i].toStdString() },
                                           settings,
                                           testbus::Child::Output::Dropped));
        QTRY_VERIFY2_WITH_TIMEOUT(watcher.bus().interface()->isServiceRegistered(names[i]),
                                  qPrintable(programs[i] + " took no name on the bus"),
                                  deadlineMs);
    }

    PortalShortcuts shortcuts(address);
    QVERIFY(shortcuts.offered());
    bool ok = false;
    QString why;
    QVERIFY(bindAndWait(shortcuts, fiveShortcuts, ok, why));
    QVERIFY2(ok, qPrintable(why));
    QCOMPARE(shortcuts.triggers().size(), fiveShortcuts.size());
    QCOMPARE(shortcuts.triggers().value(1), QStringLiteral("Ctrl+Alt+C"));

    // The daemon's component for the session holds the shortcuts by their ids.
    QDBusMessage components = QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"),
                                                             QStringLiteral("/kglobalaccel"),
                                                             QStringLiteral("org.kde.KGlobalAccel"),
                                                             QStringLiteral("allComponents"));
    // allComponents lists the daemon's components as object paths.
    const QDBusMessage listed = watcher.bus().call(components, QDBus::Block, deadlineMs);
    QVERIFY2(listed.type() == QDBusMessage::ReplyMessage, qPrintable(listed.errorMessage()));
    QString component;
    // The component that lists ombrix-1 among its shortcut names is the one for our session; if
    // more than one does, the last found is kept.
    for (const QDBusObjectPath& path :
         qdbus_cast<QList<QDBusObjectPath>>(listed.arguments().value(0))) {
        const QDBusMessage names = watcher.bus().call(
          QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"),
                                         path.path(),
                                         QStringLiteral("org.kde.kglobalaccel.Component"),
                                         QStringLiteral("shortcutNames")),
          QDBus::Block,
          deadlineMs);
        if (names.arguments().value(0).toStringList().contains(QStringLiteral("ombrix-1"))) {
            component = path.path();
        }
    }
    QVERIFY2(!component.isEmpty(), "kglobalaccel holds no component with the shortcuts");

    QSignalSpy activated(&shortcuts, &PortalShortcuts::activated);
    // invokeShortcut runs the shortcut as a key press would, so ombrix-4 must reach the program as
    // action 4.
    QDBusMessage press =
      QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"),
                                     component,
                                     QStringLiteral("org.kde.kglobalaccel.Component"),
                                     QStringLiteral("invokeShortcut"));
    press << QStringLiteral("ombrix-4");
    const QDBusMessage pressed = watcher.bus().call(press, QDBus::Block, deadlineMs);
    QVERIFY2(pressed.type() == QDBusMessage::ReplyMessage, qPrintable(pressed.errorMessage()));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, deadlineMs);
    QCOMPARE(activated.at(0).at(0).toInt(), 4);
}

// Runs the tests without a GUI application; only the KDE programs started above need a display.
QTEST_GUILESS_MAIN(PortalShortcutsTest)
#include "PortalShortcutsTest.moc"
