// Jobs through every door of a running shop server: a silent machine, a
// slow one and a second client never hold another machine's job; a client
// that leaves, SIGTERM and a cancel end jobs without waiting for anyone.
#include "jobs/job.h"
#include "support/ptypair.h"
#include "support/simprocess.h"
#include "support/testhome.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <csignal>

namespace {
quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

using Machine = SimProcess;

// A silent "Fräs A" (its answers never come), a slow "Fräs B" (a byte of
// every answer each 10 ms), a sound "Fräs C", and serial machines on ports
// that are missing: a protocol-2 "Svarv S" and a tape "Svarv T"; all in one
// server with its web port. more: further INI text.
struct Floor {
    Machine silent{{"--fault", "silent"}}, slow{{"--fault", "trickle=10"}}, sound;
    TestHome home;
    QProcess server;
    quint16 web = FreePort();
    QNetworkAccessManager net;

    explicit Floor(std::function<QByteArray(const TestHome&)> more = {}) : more_(std::move(more)) {
        for (int i = 1; i <= 40; ++i) home.write(QString("ncprog/O%1.NC").arg(i), "G1 X" + QByteArray::number(i) + "\r\n");
        settings();
        EXPECT_NE(home.serve(server, {"--all"}), 0);
        AwaitLine(server, "WEB");
    }
    // The INI; forA: further keys of "Fräs A".
    void settings(const QByteArray& forA = {}) const {
        const QByteArray missing = "ComPort=9\r\nBaudRate=9600\r\nSettings=,e,7,1\r\n";
        home.ini("WebPort=" + QByteArray::number(web) + "\r\nWebToken=nyckel-0123456789abc\r\nSvarTimeout=4000\r\nRecTimeout=4000\r\n" +
                 "IgnoreCts=True\r\n[ComPorts]\r\nCOM9=" + home.file("saknas").toUtf8() + "\r\n" + (more_ ? more_(home) : QByteArray()) +
                 home.machine(1, "Fräs A", forA + "Port=" + QByteArray::number(silent.port) + "\r\n") +
                 home.machine(2, "Fräs B", "Port=" + QByteArray::number(slow.port) + "\r\n") +
                 home.machine(3, "Fräs C", "Port=" + QByteArray::number(sound.port) + "\r\n") +
                 home.machine(4, "Svarv S", "Typ=1\r\n" + missing) +
                 home.machine(5, "Svarv T", "Typ=3\r\n" + missing));
    }
    std::function<QByteArray(const TestHome&)> more_;
    ~Floor() {
        server.kill();
        server.waitForFinished(kProcessMs);
    }
    // One API call, answered as JSON.
    QJsonObject call(const QByteArray& method, const QString& path, const QByteArray& body = {}, int* status = nullptr) {
        QNetworkRequest r(QUrl(QString("http://127.0.0.1:%1%2").arg(web).arg(path)));
        r.setRawHeader("Authorization", "Bearer nyckel-0123456789abc");
        r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = net.sendCustomRequest(r, method, body);
        EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); }, 30000));
        if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject o = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return o;
    }
    QJsonArray jobs(const QString& machine) {
        QNetworkReply* reply = net.get(QNetworkRequest(
            QUrl(QString("http://127.0.0.1:%1/api/jobs?machine=%2").arg(web).arg(QString(QUrl::toPercentEncoding(machine))))));
        EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); }));
        const QJsonArray a = QJsonDocument::fromJson(reply->readAll()).array();
        reply->deleteLater();
        return a;
    }
    QJsonObject send(const QString& machine, const QByteArray& files, int* status = nullptr) {
        return call("POST", "/api/machines/" + QUrl::toPercentEncoding(machine) + "/send",
                    R"({"yes":true,"files":)" + files + "}", status);
    }
    // A verb through the server's socket, left running.
    void start(QProcess& p, const QStringList& args) const {
        p.setProcessEnvironment(Environment());
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(Binary("Fenmo32"), QStringList{"--home", home.path()} + args);
    }
};
}  // namespace

TEST(Jobs, NoMachineWaitsForAnotherAndACancelEndsOnlyItsJob) {
    Floor f;
    int status = 0;
    const QJsonObject stuck = f.send("Fräs A", R"(["O1.NC"])", &status);
    EXPECT_EQ(status, 202);
    const QJsonObject behind = f.send("Fräs A", R"(["O2.NC"])");
    const QJsonObject waiting = f.send("Fräs A", R"(["O4.NC"])");
    const QJsonObject quick = f.send("Fräs B", R"(["O3.NC"])");
    const QJsonObject ended = f.call("GET", "/api/jobs/" + quick["id"].toString() + "?wait=20");
    EXPECT_EQ(ended["state"].toString(), "done") << QJsonDocument(ended).toJson().toStdString();
    EXPECT_EQ(ended["programs"][0]["result"].toString(), "ok");
    EXPECT_EQ(ended["by"].toString(), "webb 127.0.0.1");
    // The silent machine's send still waits for its answer; the one behind it waits its turn.
    EXPECT_EQ(f.call("GET", "/api/jobs/" + stuck["id"].toString())["state"].toString(), "running");
    EXPECT_EQ(f.call("DELETE", "/api/jobs/" + behind["id"].toString(), {}, &status)["state"].toString(), "cancelled");
    EXPECT_EQ(status, 200);
    // The cancelled job never reached the machine.
    const QString log = QString::fromUtf8(f.home.read("fenmo32.log"));
    EXPECT_FALSE(log.contains("ndning av fil: O2.NC")) << log.toStdString();

    // Killed with the send still waiting: the journal tells it at the next start,
    // and the list of jobs survives.
    f.server.kill();
    ASSERT_TRUE(f.server.waitForFinished(kProcessMs));
    ASSERT_NE(f.home.serve(f.server, {"--all"}), 0);
    AwaitLine(f.server, "WEB");
    // The one still queued too.
    for (const QJsonValue& id : {stuck["id"], waiting["id"]}) {
        const QJsonObject killed = f.call("GET", "/api/jobs/" + id.toString());
        EXPECT_EQ(killed["state"].toString(), "cancelled") << id.toString().toStdString();
        EXPECT_EQ(killed["text"].toString(), "servern stoppades");
    }
    EXPECT_EQ(f.call("GET", "/api/jobs/" + quick["id"].toString())["state"].toString(), "done");
    EXPECT_EQ(f.call("GET", "/api/jobs/" + quick["id"].toString())["programs"][0]["sha256"].toString().size(), 64);
}

TEST(Jobs, SocketClientsRunSideBySideAndOneThatLeavesIsCancelled) {
    Floor f;
    QProcess first, second;
    f.start(first, {"send", "--yes", "Fräs A", f.home.file("ncprog/O1.NC")});
    ASSERT_TRUE(WaitUntil([&] { return f.home.read("fenmo32.log").contains("ndning av fil: O1.NC"); }));
    f.start(second, {"dir", "Fräs B"});
    ASSERT_TRUE(second.waitForFinished(kProcessMs));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);  // the first is not held by the second, nor it by the first
    const QByteArray mine = second.readAllStandardError();
    EXPECT_FALSE(mine.contains("Skickar data")) << mine.toStdString();

    // Ctrl-C of the first: its job is cancelled at once, not at its time-out.
    const qint64 pid = first.processId();
    ::kill(pid_t(pid), SIGINT);
    ASSERT_TRUE(first.waitForFinished(kProcessMs));
    QJsonArray jobs;
    ASSERT_TRUE(WaitUntil([&] {
        jobs = f.jobs("Fräs A");
        return !jobs.isEmpty() && jobs[0].toObject()["state"].toString() == "cancelled";
    }, 2000)) << QJsonDocument(jobs).toJson().toStdString();
    EXPECT_EQ(jobs[0].toObject()["kind"].toString(), "send");
    // Credited to the client's user and process as the kernel names them, not to the server's.
    EXPECT_EQ(jobs[0].toObject()["by"].toString(), QString("verb %1 (pid %2)").arg(CurrentUser()).arg(pid));
    const QString log = QString::fromUtf8(f.home.read("fenmo32.log"));
    EXPECT_TRUE(log.contains(QString("ncprog/O1.NC (användare %1 (pid %2))").arg(CurrentUser()).arg(pid)))
        << log.toStdString();
}

TEST(Jobs, SigtermStartsNoFurtherProgramAndWaitsForNobody) {
    Floor f;
    QStringList files;
    for (int i = 1; i <= 40; ++i) files << f.home.file(QString("ncprog/O%1.NC").arg(i));
    QProcess run;
    f.start(run, QStringList{"send", "--yes", "Fräs B"} + files);
    ASSERT_TRUE(WaitUntil([&] { return f.slow.programs() >= 2; }, 20000));
    f.server.terminate();
    ASSERT_TRUE(f.server.waitForFinished(12000));
    EXPECT_EQ(f.server.exitCode(), 0);
    const QString log = QString::fromUtf8(f.home.read("fenmo32.log"));
    const QString after = log.mid(log.indexOf("Servern stannar"));
    EXPECT_FALSE(after.contains("ndning av fil")) << after.toStdString();
    EXPECT_LT(f.slow.programs(), 40);
    ASSERT_TRUE(run.waitForFinished(kProcessMs));
    EXPECT_NE(run.exitCode(), 0);
}

// Clients that meet on one machine, a verb answered No without a terminal,
// a tape machine's list, a job on a missing port: none of them brings the
// server down, and each job ends in a state that tells the truth.
TEST(Jobs, NoClientBringsTheServerDown) {
    Floor f;
    f.sound.store("O1", "G1 X1\r\n");  // the machine holds O1 already
    QProcess send, dir, refused, tape, missing;
    f.start(send, {"send", "--yes", "Fräs C", f.home.file("ncprog/O2.NC")});
    f.start(dir, {"dir", "Fräs C"});
    f.start(refused, {"send", "Fräs C", f.home.file("ncprog/O1.NC")});
    f.start(tape, {"dir", "Svarv T"});
    f.start(missing, {"dir", "Svarv S"});
    const QJsonObject api = f.send("Fräs C", R"(["O3.NC"])");
    struct Expect {
        QProcess* verb;
        int code;
        const char* says;
    };
    for (const Expect& e : {Expect{&send, 0, ""}, Expect{&dir, 0, ""}, Expect{&refused, 1, "sändes inte"},
                            Expect{&tape, 1, "programlista"}, Expect{&missing, 1, "programlista"}}) {
        ASSERT_TRUE(e.verb->state() == QProcess::NotRunning || e.verb->waitForFinished(kProcessMs));
        const QByteArray err = e.verb->readAllStandardError();
        EXPECT_EQ(e.verb->exitCode(), e.code) << err.toStdString();
        EXPECT_TRUE(err.contains(e.says)) << err.toStdString();
    }
    EXPECT_EQ(f.call("GET", "/api/jobs/" + api["id"].toString() + "?wait=20")["state"].toString(), "done");
    EXPECT_EQ(f.sound.programs(), 3);
    const QJsonArray jobs = f.jobs("Svarv S");
    ASSERT_FALSE(jobs.isEmpty());
    EXPECT_EQ(jobs[0].toObject()["state"].toString(), "failed");
    // Nothing to confirm on a machine whose send was never cut.
    EXPECT_FALSE(f.call("POST", "/api/machines/" + QUrl::toPercentEncoding("Fräs C") + "/clear")["cleared"].toBool());
    EXPECT_EQ(f.server.state(), QProcess::Running);
}

// A reload with a bad value for one machine keeps that machine as it was and
// never reaches another machine's serial send.
TEST(Jobs, ABadReloadStaysWithItsMachine) {
    PtyPair pty;
    ASSERT_TRUE(pty.start());
    Machine line({}, pty.b);
    Floor f([&](const TestHome& home) {
        return "COM8=" + pty.a.toUtf8() + "\r\n" +
               home.machine(6, "Svarv P", "Typ=1\r\nComPort=8\r\nBaudRate=115200\r\nSettings=,e,7,1\r\n");
    });
    QByteArray big;
    for (int i = 0; big.size() < 2'000'000; ++i) big += "N" + QByteArray::number(i) + " G1 X" + QByteArray::number(i % 97) + ".\r\n";
    f.home.write("ncprog/O9.NC", big);
    QProcess send;
    f.start(send, {"send", "--yes", "Svarv P", f.home.file("ncprog/O9.NC")});
    ASSERT_TRUE(WaitUntil([&] { return f.home.read("fenmo32.log").contains("ndning av fil: O9.NC"); }));
    f.settings("RecTimeout=99999\r\n");
    ::kill(pid_t(f.server.processId()), SIGHUP);
    ASSERT_TRUE(send.waitForFinished(kProcessMs));
    EXPECT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    EXPECT_EQ(line.program("O9").size(), big.size());
    const QByteArray log = f.home.read("fenmo32.log");
    EXPECT_TRUE(log.contains("RecTimeout=99999 i [Maskin 1]. De tidigare g")) << log.toStdString();
    // Fräs A still answers with the settings it had.
    int status = 0;
    f.send("Fräs B", R"(["O4.NC"])", &status);
    EXPECT_EQ(status, 202);
}
