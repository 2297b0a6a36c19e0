// The HTTP front in-process, on loopback: whole-request deadlines that a
// trickle of bytes does not stretch, no body on a GET, and rules that a
// reload changes for connections already open.
#include "webfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <poll.h>

namespace {
// Whether the server closed fd within ms, the front's handler running
// meanwhile; every gap, one byte of trickle is sent (none when empty). What
// came is kept in *got (read only while read is true).
bool ClosedWithin(int fd, int ms, const QByteArray& trickle = {}, QByteArray* got = nullptr, bool read = true) {
    QElapsedTimer t;
    t.start();
    char buffer[4096];
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents();
        if (!trickle.isEmpty() && ::send(fd, trickle.constData(), 1, MSG_NOSIGNAL) < 0) return true;
        pollfd p{fd, short(read ? POLLIN : POLLRDHUP), 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (!read) return true;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        if (got) got->append(buffer, n);
    }
    return false;
}

struct Front {
    QByteArray answer = "ok";
    HttpLimits limits;
    std::unique_ptr<HttpFront> front;
    Front() {
        limits.bodyMs = 300;
        limits.answerMs = 300;
        limits.minRate = 64 * 1024 * 1024;
        front = std::make_unique<HttpFront>(
            limits, HostFilter("127.0.0.1, 127.0.1.0/24"), QStringList{}, HttpKeys{{"hemlig-nyckel-1234", {}}},
            [this](const HttpRequest& r, const std::shared_ptr<HttpExchange>& ex) {
                // A person's own token: whose it was.
                front->answer(ex, HttpAnswer{200, "text/plain", r.user.isEmpty() ? answer : r.user.toUtf8(), false, {}});
            },
            [](int, qint64) {});
        QString error;
        EXPECT_TRUE(front->listen(QHostAddress::LocalHost, 0, &error)) << error.toStdString();
    }
    QByteArray request(const QByteArray& method, const QByteArray& headers = {}) const {
        return method + " /x HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(front->port()) + "\r\n" + headers + "\r\n";
    }
    int status(const QByteArray& request, const char* from = "127.0.0.1") const {
        const int fd = Connect(front->port(), from);
        Send(fd, request);
        QByteArray got;
        ClosedWithin(fd, 3000, {}, &got);
        ::close(fd);
        body = got.mid(got.indexOf("\r\n\r\n") + 4);
        return got.mid(9, 3).toInt();
    }
    mutable QByteArray body;  // of the last status() asked
};
}  // namespace

TEST(WebDeadlines, NoBodyOnAGetAndNoTrickleHoldsAConnection) {
    Front f;
    const QByteArray key = "Authorization: Bearer hemlig-nyckel-1234\r\n";
    EXPECT_EQ(f.status(f.request("GET")), 200);
    EXPECT_EQ(f.status(f.request("GET", "Content-Length: 1000000\r\n")), 400);
    EXPECT_EQ(f.status(f.request("GET", "Transfer-Encoding: chunked\r\n")), 400);
    EXPECT_EQ(f.status(f.request("GET", "Content-Length: 0\r\n")), 200);

    // A body a byte at a time: closed at its deadline, though bytes keep coming.
    {
        const int fd = Connect(f.front->port());
        Send(fd, f.request("POST", key + "Content-Length: 100000\r\n"));
        EXPECT_TRUE(ClosedWithin(fd, 5000, "x")) << "a trickled body still open";
        ::close(fd);
    }
    // An answer not read: given up at its deadline, so what comes later
    // is a little and the end, not the whole answer.
    {
        f.answer = QByteArray(32 * 1024 * 1024, 'G');
        const int fd = Connect(f.front->port(), "127.0.0.1", 4096);
        Send(fd, f.request("GET"));
        ClosedWithin(fd, 3000, {}, nullptr, false);
        QByteArray got;
        EXPECT_TRUE(ClosedWithin(fd, 3000, {}, &got)) << "an unread answer still open";
        EXPECT_LT(got.size(), f.answer.size());
        ::close(fd);
        f.answer = "ok";
    }
}

TEST(WebDeadlines, ARuleChangeRevokesTheOldTokenAndClosesWhomItNoLongerLetsIn) {
    Front f;
    const int open = Connect(f.front->port(), "127.0.1.7");
    Send(open, "GET /x HTTP/1.1\r\n");
    f.front->setRules(HostFilter("127.0.0.1"), {}, {{"ny-nyckel-5678-abcd", {}}, {"annas-egen-nyckel-42", "anna"}});
    EXPECT_TRUE(ClosedWithin(open, 3000)) << "a connection from an address no longer let in is open";
    ::close(open);
    EXPECT_EQ(f.status(f.request("POST", "Authorization: Bearer hemlig-nyckel-1234\r\nContent-Length: 0\r\n")), 401);
    EXPECT_EQ(f.status(f.request("POST", "Authorization: Bearer ny-nyckel-5678-abcd\r\nContent-Length: 0\r\n")), 200);
    EXPECT_EQ(f.body, "ok");
    EXPECT_EQ(f.status(f.request("POST", "Authorization: Bearer annas-egen-nyckel-42\r\nContent-Length: 0\r\n")), 200);
    EXPECT_EQ(f.body, "anna");
    EXPECT_EQ(f.status(f.request("GET"), "127.0.1.7"), 0);
}

TEST(WebDeadlines, WrongTokensRefuseTheAddressForAMinute) {
    Front f;
    const QByteArray wrong = "Authorization: Bearer gissning\r\nContent-Length: 0\r\n";
    for (int i = 0; i < f.limits.wrongKeys; ++i) ASSERT_EQ(f.status(f.request("POST", wrong), "127.0.1.3"), 401) << i;
    const QByteArray right = "Authorization: Bearer hemlig-nyckel-1234\r\nContent-Length: 0\r\n";
    EXPECT_EQ(f.status(f.request("POST", right), "127.0.1.3"), 429);
    EXPECT_EQ(f.status(f.request("POST", right), "127.0.1.4"), 200);
}
