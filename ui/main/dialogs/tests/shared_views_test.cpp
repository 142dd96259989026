// The small shared views on a real window: the preset-password warning against the
// stand-in core's answers, the error banner, blocked input, avatars and tinted images.
#include <QBuffer>
#include <QFile>
#include <QHBoxLayout>
#include <QTemporaryDir>
#include <QPainter>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <support/child_process.hpp>

#include <cstdlib>
#include <memory>
#include <regex>

#include "common/timer_service.hpp"
#include "dialog_fixture.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

class SharedViewsTest : public DialogTest {
 protected:
  // Puts `w` on the window's content and shows it.
  // A view that hid itself stays hidden.
  template <typename W>
  W* place(W* w) {
    // A new parentless widget also reports isHidden(), so the explicit flag is needed to tell a
    // deliberate hide() from one that was never shown. It is read before setParent(), which
    // changes the visibility itself.
    const bool hidden = w->testAttribute(Qt::WA_WState_ExplicitShowHide) && w->isHidden();
    w->setParent(shellOf(*ctx).navigator);
    w->setGeometry(0, 0, 400, 300);
    if (!hidden) w->show();
    w->raise();
    pump();
    return w;
  }
};

TEST_F(SharedViewsTest, ThePresetPasswordWarningShowsOnlyWhenTheBuildAsksForIt) {
  struct Row {
    const char* label;
    json preset;  // the answer of is_preset_password
    const char* option;
    const char* shows;  // "box", "error" or "nothing"
  };
  // The box needs both a preset password and an option of exactly "N"; an empty option silences it
  // just as "Y" does. A failed question shows an error in place of the box.
  const Row rows[] = {
      {"preset_and_N", {{"value", true}}, "N", "box"},
      {"preset_and_empty", {{"value", true}}, "", "nothing"},
      {"preset_and_Y", {{"value", true}}, "Y", "nothing"},
      {"not_preset", {{"value", false}}, "N", "nothing"},
      {"failure", {{"error", {1, "no password store", ""}}}, "N", "error"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    standin::reset();
    // The answers must be in place before the view is built, because the view's questions are
    // answered from them.
    standin::scenario({{"calls", {{"is_preset_password", r.preset},
                                  {"main_get_buildin_option", {{"value", r.option}}}}}});
    QWidget* w = place(buildPresetPasswordWarning(*ctx));
    // The spinner stands for the wait, so its absence means that the answers have come. The pump
    // after it lets the final content settle before it is looked up.
    ASSERT_TRUE(pumpUntil([&] { return !w->findChild<Spinner*>(); }));
    pump();
    const std::string shows = r.shows;
    auto* box = w->findChild<QWidget*>("PresetPasswordBox");
    auto* error = w->findChild<QLabel*>("PresetPasswordError");
    EXPECT_EQ(box != nullptr, shows == "box");
    EXPECT_EQ(error != nullptr, shows == "error");
    // With nothing to say the view itself is hidden, so it isn't just an empty widget that still
    // takes up room.
    EXPECT_EQ(w->isVisible(), shows != "nothing");
    if (box) {
      EXPECT_EQ(box->findChild<QLabel*>("SecurityAlert")->text(), "Security Alert");
      saveShot(window, "preset-password-warning");
    }
    if (error) {
      EXPECT_TRUE(error->text().startsWith("Error: "));
    }
    // The view goes before the next row, so the rows don't pile up on the window.
    delete w;
  }
}

TEST_F(SharedViewsTest, TheErrorBannerHidesWhileLoadingOrEmpty) {
  Rx<QString> error;
  Rx<bool> loading{false};
  int closes = 0;
  QWidget* banner = place(buildErrorBanner(*ctx, [&] { ++closes; }, error, loading));
  struct Row {
    const char* error;
    bool loading;
    bool shown;
  };
  // The banner needs a text and no loading. The same text appears with loading off and on, which
  // shows that loading alone is enough to hide it.
  for (const Row& r : {Row{"", false, false}, Row{"Failed to pull", false, true}, Row{"Failed to pull", true, false},
                       Row{"x", false, true}, Row{"", true, false}}) {
    error.set(r.error);
    loading.set(r.loading);
    pump();
    EXPECT_EQ(banner->isVisible(), r.shown) << r.error << " " << r.loading;
  }
  error.set("Network error");
  loading.set(false);
  pump();
  auto* text = banner->findChild<QLabel*>("ErrorBannerText");
  EXPECT_EQ(text->text(), "Network error");
  // The tooltip repeats the whole text, so it can be read even where the banner has too little
  // room for it.
  EXPECT_EQ(text->toolTip(), "Network error");
  saveShot(window, "error-banner");
  click(banner->findChild<QPushButton*>("ErrorBannerClose"));
  EXPECT_EQ(closes, 1);
}

TEST_F(SharedViewsTest, ABlockedViewTakesNoClicksAndNoFocus) {
  auto* content = new QWidget;
  auto* l = new QVBoxLayout(content);
  auto* button = new QPushButton("Press", content);
  auto* edit = new QLineEdit(content);
  l->addWidget(button);
  l->addWidget(edit);
  int pressed = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
  Rx<bool> block{false};
  int tests = 0;
  bool answer = false;  // the pointer entering on a click runs the test
  QWidget* remote = place(buildRemoteBlock(*ctx, block, content, true, [&]() -> QCoro::Task<bool> {
    ++tests;
    co_return answer;
  }));
  window->resize(800, 600);
  pump();
  click(button);
  EXPECT_EQ(pressed, 1);
  edit->setFocus();
  pump();
  ASSERT_EQ(QApplication::focusWidget(), edit);
  // The button and the edit have both worked by now, and the edit holds the focus. That makes the
  // checks below meaningful: blocking has to take away a focus that already exists, and not only
  // refuse a new one.
  block.set(true);  // as the test would have answered
  pump();
  EXPECT_NE(QApplication::focusWidget(), edit);
  click(button);
  EXPECT_EQ(pressed, 1);
  // Asking for the focus from code must fail too, not only a click or the Tab key.
  edit->setFocus();
  EXPECT_FALSE(edit->hasFocus());
  // The same pointer is used again after unblocking, so the mask has to be hidden then and not
  // deleted.
  auto* mask = remote->findChild<QWidget*>("RemoteBlockMask");
  ASSERT_NE(mask, nullptr);
  EXPECT_TRUE(mask->isVisible());
  saveShot(window, "remote-block");
  block.set(false);
  pump();
  EXPECT_FALSE(mask->isVisible());
  click(button);
  EXPECT_EQ(pressed, 2);
  edit->setFocus();
  EXPECT_TRUE(edit->hasFocus());
  // Entering runs the test and takes its answer; leaving unblocks.
  answer = true;
  // The clicks above may already have made the pointer enter and run the test, so the count starts
  // afresh.
  tests = 0;
  // The event is sent straight to the view, so the result doesn't depend on where the real pointer
  // is.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(remote, &enter);
  pump();
  EXPECT_EQ(tests, 1);
  EXPECT_TRUE(block.value());
  QEvent leave(QEvent::Leave);
  // There is no pump between the event and the check: leaving has to unblock within the event
  // itself, without waiting for the event loop.
  QCoreApplication::sendEvent(remote, &leave);
  EXPECT_FALSE(block.value());
}

// The block test takes time; only the answer for the pointer's current visit counts.
TEST_F(SharedViewsTest, ABlockAnswerAfterThePointerLeftIsDropped) {
  Rx<bool> block{false};
  struct Pending {
    int64_t delay;
    bool answer;
  };
  // A queue of answers, one for each run of the test. at(0) throws when the view runs the test
  // more often than the case planned.
  std::vector<Pending> tests;
  QWidget* remote = place(buildRemoteBlock(*ctx, block, new QWidget, true, [&]() -> QCoro::Task<bool> {
    // The entry is copied and taken off the queue before the first suspension. A second visit that
    // starts while the first one sleeps therefore gets its own delay and answer.
    const Pending p = tests.at(0);
    tests.erase(tests.begin());
    co_await sleepFor(clock(), p.delay);
    co_return p.answer;
  }));
  pump();
  auto enter = [&] {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(remote, &e);
    pump();
  };
  auto leave = [&] {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(remote, &e);
    pump();
  };
  // Answer after leaving: stays unblocked.
  tests = {{120, true}};
  enter();
  leave();
  // The answer is due at 120, so 200 is well past it: a true that still counted would have blocked
  // the view by now.
  clock().advance(200);
  pump();
  EXPECT_FALSE(block.value());
  // Left and entered again: the first, slow answer is stale, the second one holds.
  tests = {{300, true}, {100, false}};
  enter();
  leave();
  enter();
  // Both visits start at the same virtual time. At 100 the second one answers false, while the
  // first one's true is still on its way until 300.
  clock().advance(100);
  pump();
  EXPECT_FALSE(block.value());
  // The clock is now at 400 after the visits began, past the first answer's 300. Were the stale
  // true taken, the view would be blocked here with the pointer's own visit having said false.
  clock().advance(300);
  pump();
  EXPECT_FALSE(block.value());
  // A current answer still blocks.
  leave();
  tests = {{120, true}};
  enter();
  // Advancing by exactly the delay is enough for the sleep to end.
  clock().advance(120);
  pump();
  EXPECT_TRUE(block.value());
  saveShot(window, "remote-block-current-answer");
  leave();
  EXPECT_FALSE(block.value());
}

TEST_F(SharedViewsTest, AvatarsFromDataTextsAndFallbacks) {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(QColor(200, 10, 10));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  // The picture is encoded here, so the test needs no file and knows the exact colour to look for.
  const QString data = "data:image/png;base64," + QString::fromLatin1(png.toBase64());
  QWidget* avatar = place(buildAvatarWidget(data, 40));
  EXPECT_EQ(avatar->objectName(), "Avatar");
  EXPECT_EQ(avatar->size(), QSize(40, 40));
  // The 8 by 8 picture has to fill the 40 by 40 avatar, so the pixel in the middle has the
  // picture's colour.
  QImage shot = avatar->grab().toImage();
  EXPECT_EQ(shot.pixelColor(20, 20).rgb(), QColor(200, 10, 10).rgb());
  // A circle: the corner is not painted.
  EXPECT_NE(shot.pixelColor(1, 1).rgb(), QColor(200, 10, 10).rgb());
  // In order: no comma and so no data, only blanks, valid base64 that holds no picture, and a web
  // address, which this overload without a context doesn't load.
  for (const char* bad : {"data:image/png;base64", "   ", "data:image/png;base64,AAAA", "https://x/y.png"}) {
    auto* fallback = new QLabel("fb");
    QWidget* w = buildAvatarWidget(bad, 40, 4.0, fallback);
    // The very widget passed in comes back, with no wrapper around it, so deleting the result also
    // deletes the fallback.
    EXPECT_EQ(w, fallback) << bad;
    delete w;
  }
}

// A web server on loopback for the avatar pictures: Python's own, over http, or over https
// with a certificate nobody signed.
class PictureServer {
 public:
  // Both kinds ask for port 0, so the system picks a free port and tests running side by side
  // don't clash. The port is then read from the server's first line of output.
  PictureServer(const QString& dir, bool tls) {
    std::vector<std::string> argv;
    if (tls) {
      const std::string cert = (dir + "/cert.pem").toStdString(), key = (dir + "/key.pem").toStdString();
      // std::system waits for openssl to end, so both files exist before the server loads them.
      // The certificate is signed by its own key, so a client that verifies has no authority to
      // trust it by.
      const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                               " -out " + cert + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(make.c_str()), 0);
      // The script prints "port N" because Python's own server announces itself with the same
      // word, and so one pattern reads both. The flush matters: serve_forever() doesn't return,
      // and a line held in a buffer would leave the reader waiting.
      const std::string script =
          "import http.server, ssl, sys, functools\n"
          "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
          "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
          "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
          "c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
          "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
          "print('port', s.server_address[1], flush=True)\n"
          "s.serve_forever()\n";
      // After -c and the script, the arguments become sys.argv[1] to sys.argv[3]: the folder, the
      // certificate and the key.
      argv = {KORVANE_SYSTEM_PYTHON, "-u", "-c", script, dir.toStdString(), cert, key};
    } else {
      argv = {KORVANE_SYSTEM_PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
              dir.toStdString(), "0"};
    }
    server_ = std::make_unique<ChildProcess>(argv, ChildProcess::Env{});
    auto line = server_->line();
    std::smatch m;
    // Without a line or a match the port stays 0, which the test checks for before it builds any
    // address.
    if (line && std::regex_search(*line, m, std::regex("port (\\d+)"))) port_ = std::stoi(m[1].str());
  }
  int port() const { return port_; }

 private:
  // Held as a member so that the server process is kept for as long as the tests use its port.
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

QByteArray pngOf(QColor colour) {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return png;
}

TEST_F(SharedViewsTest, AvatarsFromWebAddressesLoadWithinTheirLimits) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  write("green.png", pngOf(QColor(10, 200, 10)));
  write("note.txt", "not a picture");
  // A picture followed by more bytes than an avatar may have.
  write("huge.png", pngOf(QColor(10, 10, 200)) + QByteArray(AvatarImageLoader::kMaxBytes, 'x'));
  PictureServer http(dir.path(), false);
  PictureServer https(dir.path(), true);
  ASSERT_GT(http.port(), 0);
  ASSERT_GT(https.port(), 0);
  const QString plain = "http://127.0.0.1:" + QString::number(http.port());
  struct Row {
    const char* label;
    QString avatar;
    bool picture;
  };
  // Each refused row has a different reason. The file over the limit begins with a complete
  // picture, so only its length, at least one byte more than kMaxBytes, can be why it is refused.
  // The https row names the same good picture as the first row, so there only the certificate
  // stands in the way.
  const Row rows[] = {
      {"picture", plain + "/green.png", true},
      {"blanks_around", "  " + plain + "/green.png ", true},
      {"missing", plain + "/missing.png", false},
      {"not_a_picture", plain + "/note.txt", false},
      {"over_the_limit", plain + "/huge.png", false},
      {"unverified_tls", "https://127.0.0.1:" + QString::number(https.port()) + "/green.png", false},
      {"no_host", "http:///green.png", false},
  };
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  std::vector<QWidget*> views;
  for (const Row& r : rows) {
    QWidget* w = buildAvatarWidget(*ctx, r.avatar, 40, std::nullopt, new QLabel(QString("fb:") + r.label));
    // Even an address without a host starts in the loading state. No row is decided while the
    // widget is being built.
    EXPECT_EQ(w->objectName(), "AvatarLoading") << r.label;
    l->addWidget(w);
    views.push_back(w);
  }
  place(row);
  for (std::size_t i = 0; i < views.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.label);
    QWidget* w = views[i];
    // The holder's name appears on success and on failure alike, so it marks the end of loading
    // and not its outcome. These loads use real sockets, which the virtual clock doesn't drive,
    // hence the long limit.
    ASSERT_TRUE(pumpUntil([&] { return w->objectName() == "AvatarHolder"; }, 20000));
    pump();
    auto* picture = w->findChild<QWidget*>("Avatar");
    auto* fallback = w->findChild<QLabel*>();
    EXPECT_EQ(picture != nullptr, r.picture);
    // When the picture is shown, the fallback may be either gone or hidden; both pass.
    EXPECT_EQ(fallback != nullptr && fallback->isVisible(), !r.picture);
    if (picture) {
      EXPECT_EQ(picture->grab().toImage().pixelColor(20, 20).rgb(), QColor(10, 200, 10).rgb());
    }
  }
  row->adjustSize();
  saveShot(window, "avatars-from-web-addresses");
}

TEST_F(SharedViewsTest, RadiosBadgesAndViewsOfLaterValues) {
  std::vector<QString> chosen;
  // The second text is the radio's own value and the third the value now chosen. They differ here,
  // so the radio starts unchecked; `b` below has them equal.
  QWidget* a = place(getRadio(new QLabel("Light"), "light", "dark", [&](const QString& v) { chosen.push_back(v); }));
  QWidget* b = getRadio(new QLabel("Dark"), "dark", "dark", nullptr, true);
  EXPECT_FALSE(a->findChild<QRadioButton*>("Radio")->isChecked());
  EXPECT_TRUE(b->findChild<QRadioButton*>("Radio")->isChecked());
  delete b;
  click(a->findChild<QRadioButton*>("Radio"));
  EXPECT_EQ(chosen, std::vector<QString>{"light"});
  delete a;

  Rx<int> unread{2};
  QWidget* icon = place(unreadTopRightBuilder(&unread));
  icon->resize(40, 40);
  pump();
  auto* badge = icon->findChild<QLabel*>("UnreadCount");
  EXPECT_EQ(badge->size(), QSize(12, 12));
  // QRect counts the last pixel as its right edge: the 12 wide badge in a 40 wide icon starts at
  // 28 and ends at 28 + 12 - 1 = 39.
  EXPECT_EQ(badge->geometry().topRight(), QPoint(39, 0));
  EXPECT_FALSE(badge->isHidden());
  // The listener runs inside set(), so the badge is already hidden with no pump in between.
  unread.set(0);
  EXPECT_TRUE(badge->isHidden());
  delete icon;

  // A value that arrives later, and one that fails.
  DebugLog::Capture log(ctx->log());
  // It captures nothing and takes what it needs as parameters, which live in the coroutine's own
  // frame. The lambda object therefore isn't needed once the call has returned.
  auto later = [](VirtualTimerService& c, bool fail) -> QCoro::Task<QString> {
    co_await sleepFor(c, 100);
    if (fail) throw std::runtime_error("no value");
    co_return QString("arrived");
  };
  QWidget* ok = place(futureBuilder<QString>(*ctx, later(clock(), false), [](const QString& v) { return new QLabel(v); }));
  QWidget* bad = place(futureBuilder<QString>(*ctx, later(clock(), true), [](const QString& v) { return new QLabel(v); }));
  // Nothing is built before the value has arrived. Both tasks sleep for 100, so the single advance
  // below ends one with a value and the other with an exception.
  EXPECT_EQ(ok->findChild<QLabel*>(), nullptr);
  clock().advance(100);
  pump();
  ASSERT_NE(ok->findChild<QLabel*>(), nullptr);
  EXPECT_EQ(ok->findChild<QLabel*>()->text(), "arrived");
  // A failed value builds no view, and its message goes to the log.
  EXPECT_EQ(bad->findChild<QLabel*>(), nullptr);
  EXPECT_TRUE(log.contains("no value"));
}

TEST(ColourHelpersTest, DisabledTextsAndTintedImages) {
  // This test has no fixture, and a QWidget can't be made before the application object exists.
  app();
  QWidget w;
  applyTheme(&w, false);
  // No value means that the caller keeps the normal colour.
  EXPECT_FALSE(disabledTextColor(&w, true).has_value());
  auto c = disabledTextColor(&w, false);
  // The helper fades the theme's text colour, so it has a result only if the theme has one.
  ASSERT_EQ(c.has_value(), MyTheme::lightTheme().textColor.has_value());
  if (c) {
    // Alpha is stored in steps, so 0.6 comes back only approximately.
    EXPECT_NEAR(c->alphaF(), 0.6, 0.01);
  }
  QWidget d;
  applyTheme(&d, true);
  EXPECT_FALSE(disabledTextColor(&d, false).has_value());  // the dark theme has no text colour

  QPixmap shape(4, 4);
  shape.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is read. The left half is now solid and
    // the right half is still clear.
    QPainter p(&shape);
    p.fillRect(0, 0, 2, 4, QColor(10, 20, 30));
  }
  QImage tinted = svgColor(shape, QColor(0, 255, 0)).toImage();
  // The tint replaces the colour and keeps the alpha: solid pixels take the new colour, and clear
  // ones stay clear.
  EXPECT_EQ(tinted.pixelColor(0, 0), QColor(0, 255, 0));
  EXPECT_EQ(tinted.pixelColor(3, 0).alpha(), 0);
  EXPECT_EQ(svgColor(shape, std::nullopt).toImage(), shape.toImage());
}

}  // namespace
}  // namespace korvane::testing
