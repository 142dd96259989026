/*
 * Builds small widgets that several windows share, together with the avatar download and the input
 * block behind some of them. Views that wait for a slow answer return a holder at once and fill it
 * when the answer comes, so the late code has to make sure through a QPointer that its widgets
 * still exist. Values that change over time come in as Rx references which the views keep, so
 * these must outlive the views. A child, icon, title or fallback handed in is taken over: it ends
 * up inside the result, is the result, or is deleted.
 */
#include "main/dialogs/shared_views.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "common/bind.hpp"
#include "common/tasks.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

// The lambda apply does all the updating and reads both values anew whichever of them changed. It
// holds error and loading by reference, so both must outlive the banner. A click on the close mark
// does not hide the banner by itself; only a change of the two values does.
QWidget* buildErrorBanner(InstanceContext& ctx, std::function<void()> onClose, Rx<QString>& error, Rx<bool>& loading) {
  auto* outer = new QWidget;
  outer->setObjectName("ErrorBanner");
  auto* ol = new QVBoxLayout(outer);
  ol->setContentsMargins(0, 0, 0, 14);
  auto* box = new QWidget(outer);
  // The bound colour goes into the palette's Window role, which a plain child widget paints only
  // with auto fill on.
  box->setAutoFillBackground(true);
  bindColor(box, QPalette::Window, [box] { return MyTheme::color(box).errorBannerBg; });
  auto* row = new QHBoxLayout(box);
  row->addStretch(1);
  auto* icon = new QLabel(box);
  icon->setPixmap(materialPixmap(MaterialIcon::info, 18, QColor::fromRgba(0xFFF95151)));
  row->addWidget(icon);
  auto* text = new QLabel(box);
  text->setObjectName("ErrorBannerText");
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text);
  auto* close = new QPushButton(QString::fromUtf8("×"), box);
  close->setObjectName("ErrorBannerClose");
  setButtonStyle(close, ButtonStyle::text);
  QObject::connect(close, &QPushButton::clicked, close, [onClose] {
    if (onClose) onClose();
  });
  row->addWidget(close);
  row->addStretch(1);
  ol->addWidget(box);
  auto apply = [&ctx, outer, text, &error, &loading] {
    // Loading wins over an error: with the error "timeout" and loading true the banner stays
    // hidden, and it appears once loading turns false.
    const bool hidden = loading.value() || error.value().isEmpty();
    outer->setVisible(!hidden);
    if (hidden) return;
    const QString t = ctx.translator().translate(error.value());
    text->setText(t);
    text->setToolTip(t);
  };
  // The first run covers the values as they are now, the two listeners the later changes.
  apply();
  error.listen(outer, apply);
  loading.listen(outer, apply);
  return outer;
}

// Returns the holder with a spinner in it and leaves the rest to a coroutine, which ends in an
// error line, a hidden holder or the yellow box. The coroutine keeps ctx by reference, so ctx must
// live until it ends.
QWidget* buildPresetPasswordWarning(InstanceContext& ctx) {
  auto* holder = new QWidget;
  holder->setObjectName("PresetPasswordWarning");
  auto* l = new QVBoxLayout(holder);
  l->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new Spinner(ctx.timers(), holder);
  l->addWidget(spinner);
  QPointer<QWidget> guard(holder);
  spawn(
      [&ctx, guard, spinner, l]() -> QCoro::Task<> {
        std::optional<QString> failure;
        bool preset = false;
        try {
          auto call = ctx.bind().isPresetPassword();
          preset = co_await call;
        } catch (const Cancelled&) {
          // A cancelled call is no failure to show, so it leaves the coroutine here and never
          // reaches the code that fills the holder.
          throw;
        } catch (const std::exception& e) {
          failure = QString::fromUtf8(e.what());
        }
        // The view may have been closed during the await. The spinner and the layout belong to the
        // holder and die with it, so neither raw pointer may be used before this check.
        if (!guard) co_return;
        delete spinner;
        if (failure) {
          auto* err = new QLabel("Error: " + *failure, guard);
          err->setObjectName("PresetPasswordError");
          l->addWidget(err);
          co_return;
        }
        // Both conditions are needed for a warning: a preset password with the option at "Y" hides
        // the holder, and so does a password of the user's own with the option at "N".
        if (!preset || ctx.bind().mainGetBuildinOption("remove-preset-password-warning") != "N") {
          guard->hide();
          co_return;
        }
        auto* box = new QWidget(guard);
        box->setObjectName("PresetPasswordBox");
        // The selector names this one box; a bare rule would also colour the labels inside it.
        box->setStyleSheet("QWidget#PresetPasswordBox { background-color: yellow; }");
        box->setAttribute(Qt::WA_StyledBackground);
        auto* bl = new QVBoxLayout(box);
        bl->setContentsMargins(8, 8, 8, 8);
        bl->setSpacing(8);
        auto* title = new QLabel(box);
        title->setObjectName("SecurityAlert");
        title->setStyleSheet("color: red; font-size: 18px; font-weight: bold;");
        bindText(title, translated(ctx, "Security Alert"));
        auto* text = new QLabel(box);
        text->setWordWrap(true);
        text->setStyleSheet("color: red;");
        bindText(text, translated(ctx, "preset_password_warning"));
        bl->addWidget(title);
        bl->addWidget(text);
        l->addWidget(box);
      },
      &ctx.log(), "buildPresetPasswordWarning");
  return holder;
}

namespace {

// Paints a picture into a square with rounded corners. Without a radius it takes half the side, so
// a size of 40 gives a radius of 20.
class AvatarView : public QWidget {
 public:
  AvatarView(QPixmap image, double size, std::optional<double> radius)
      : image_(std::move(image)), size_(size), radius_(radius.value_or(size / 2)) {
    setObjectName("Avatar");
    setFixedSize(static_cast<int>(size), static_cast<int>(size));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size_, size_), radius_, radius_);
    p.setClipPath(clip);
    // Covering the square: scaled to fill, centred.
    QPixmap scaled = image_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // The scaled picture can be larger than the square on one side. Its offset is then negative
    // and both ends are cut alike: 80 by 40 in a square of 40 stays 80 wide and starts at x -20.
    p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
  }

 private:
  QPixmap image_;
  double size_, radius_;
};

}  // namespace

// The fallback is deleted when the picture decodes and is itself the result otherwise, so the
// caller must not delete it or place it elsewhere. Bytes that do not decode take the same way out
// as a text without a picture.
QWidget* buildAvatarWidget(const QString& avatar, double size, std::optional<double> borderRadius, QWidget* fallback) {
  const AvatarSource src = avatarSource(avatar);
  if (src.kind == AvatarSource::Kind::bytes) {
    QPixmap pm;
    if (pm.loadFromData(src.bytes)) {
      delete fallback;
      return new AvatarView(pm, size, borderRadius);
    }
  }
  return fallback ? fallback : new QWidget;
}

// Sources other than an address go to the overload above. For an address the fallback waits hidden
// as a child of the holder, so it is freed with the holder if the view closes during the download.
QWidget* buildAvatarWidget(InstanceContext& ctx, const QString& avatar, double size,
                           std::optional<double> borderRadius, QWidget* fallback) {
  const AvatarSource src = avatarSource(avatar);
  if (src.kind != AvatarSource::Kind::url) return buildAvatarWidget(avatar, size, borderRadius, fallback);
  auto* holder = new QWidget;
  holder->setObjectName("AvatarLoading");
  auto* l = new QVBoxLayout(holder);
  l->setContentsMargins(0, 0, 0, 0);
  QPointer<QWidget> keptFallback(fallback);
  if (fallback) {
    fallback->setParent(holder);
    fallback->hide();
  }
  // The callback may use the raw holder because the holder is also the receiver, and load does not
  // call back once its receiver is gone.
  ctx.single<AvatarImageLoader>().load(QUrl(src.url), holder, [holder, keptFallback, size, borderRadius](QPixmap pm) {
    holder->setObjectName("AvatarHolder");
    if (!pm.isNull()) {
      delete keptFallback.data();
      holder->layout()->addWidget(new AvatarView(pm, size, borderRadius));
    } else if (keptFallback) {
      holder->layout()->addWidget(keptFallback);
      // The hide() above marked the fallback as hidden on purpose, so adding it to the layout
      // would not bring it back.
      keptFallback->show();
    }
  });
  return holder;
}

AvatarImageLoader::AvatarImageLoader(InstanceContext&) : network_(std::make_unique<QNetworkAccessManager>()) {}

// Defined here because the header only declares QNetworkAccessManager, and unique_ptr needs the
// complete type to delete it.
AvatarImageLoader::~AvatarImageLoader() = default;

// An address that is refused answers with a null picture from the event loop. Otherwise the
// reply's finished handler answers, which errors, timeouts and aborts reach as well.
void AvatarImageLoader::load(const QUrl& url, QObject* receiver, std::function<void(QPixmap)> done) {
  QPointer<QObject> r(receiver);
  const QString scheme = url.scheme();
  if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
    // Queued so that done never runs inside load: the caller has finished its own setup first, as
    // with a real download.
    QTimer::singleShot(0, receiver, [r, done] {
      if (r) done(QPixmap());
    });
    return;
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  request.setTransferTimeout(30000);
  QNetworkReply* reply = network_->get(request);
  // Shared because the size checks and the finished handler run after this call has returned and
  // must see the same flag.
  auto tooBig = std::make_shared<bool>(false);
  auto cap = [reply, tooBig](qint64 bytes) {
    // A picture of exactly 4194304 bytes passes, one of 4194305 is aborted. The flag keeps a later
    // report from aborting a second time.
    if (bytes <= kMaxBytes || *tooBig) return;
    *tooBig = true;
    // The flag has to be set before this call, since abort makes the reply emit finished and that
    // handler reads the flag.
    reply->abort();
  };
  // A declared length stops an oversized picture before its body arrives. The header can be absent
  // or wrong, so the received bytes are counted too.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) cap(length.toLongLong());
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [cap](qint64 received, qint64) { cap(received); });
  // A view that goes first ends its download.
  QObject::connect(receiver, &QObject::destroyed, reply, &QNetworkReply::abort);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, r, done, tooBig] {
    reply->deleteLater();
    QPixmap pm;
    if (!*tooBig && reply->error() == QNetworkReply::NoError) {
      const QByteArray data = reply->readAll();
      // Measures what was really read before decoding it. Data that is no picture leaves pm null,
      // the same answer as a failed download.
      if (data.size() <= kMaxBytes) pm.loadFromData(data);
    }
    if (r) done(pm);
  });
}

// ---- InputBlocker ----

InputBlocker::InputBlocker(QWidget* child, bool blocked, QWidget* parent) : QWidget(parent), child_(child) {
  setObjectName("InputBlocker");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(child_);
  // blocked_ starts as false, so passing false returns early and the child keeps its focus
  // policies untouched.
  setBlocked(blocked);
}

void InputBlocker::setBlocked(bool blocked) {
  // This return protects saved_: blocking twice would record NoFocus as the policy to restore.
  if (blocked == blocked_) return;
  blocked_ = blocked;
  // Qt passes over a transparent widget together with its children, so the pointer events land on
  // this blocker, where event() swallows them.
  child_->setAttribute(Qt::WA_TransparentForMouseEvents, blocked);
  if (blocked) {
    QList<QWidget*> all = child_->findChildren<QWidget*>();
    all.prepend(child_);
    for (QWidget* w : all) {
      if (w->hasFocus()) w->clearFocus();
      // The policy is saved before it is overwritten: for a field with StrongFocus, saved_ holds
      // StrongFocus while the field itself reads NoFocus.
      saved_.emplace_back(w, w->focusPolicy());
      w->setFocusPolicy(Qt::NoFocus);
      w->installEventFilter(this);  // refuses a focus asked for by code too
    }
  } else {
    // A widget deleted while blocked leaves a null QPointer behind and is skipped.
    for (auto& [w, policy] : saved_)
      if (w) {
        w->setFocusPolicy(policy);
        w->removeEventFilter(this);
      }
    saved_.clear();
  }
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* e) {
  if (blocked_ && e->type() == QEvent::FocusIn) {
    // setFocus() called from code ignores the focus policy, so a focus that still arrives is given
    // back here.
    if (auto* w = qobject_cast<QWidget*>(watched)) w->clearFocus();
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

bool InputBlocker::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
      if (blocked_) {
        // Without being accepted and reported as handled, the event would travel on to the parent
        // widget.
        e->accept();
        return true;
      }
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

InputBlocker* preventMouseKeyBuilder(bool block, QWidget* child) { return new InputBlocker(child, block); }

namespace {

// The flag `block` links the parts: enter and leave write it, and the binding passes it to the
// blocker and the mask. A change made elsewhere therefore has the same effect.
class RemoteBlock : public QWidget {
 public:
  RemoteBlock(InstanceContext& ctx, Rx<bool>& block, QWidget* child, bool mask,
              std::function<QCoro::Task<bool>()> test)
      : ctx_(ctx), block_(block), test_(std::move(test)) {
    setObjectName("RemoteBlock");
    auto* stack = new QStackedLayout(this);
    stack->setStackingMode(QStackedLayout::StackAll);
    blocker_ = new InputBlocker(child, block.value(), this);
    stack->addWidget(blocker_);
    if (mask) {
      mask_ = new QWidget(this);
      mask_->setObjectName("RemoteBlockMask");
      mask_->setAttribute(Qt::WA_TransparentForMouseEvents);
      mask_->setStyleSheet("background-color: rgba(0, 0, 0, 128);");
      mask_->setAttribute(Qt::WA_StyledBackground);
      stack->addWidget(mask_);
      // QStackedLayout keeps its current widget, here the blocker added first, on top, so the mask
      // has to be raised over it.
      mask_->raise();
    }
    bind(block, this, [this](bool on) {
      blocker_->setBlocked(on);
      if (mask_) mask_->setVisible(on);
    });
  }

 protected:
  void enterEvent(QEnterEvent* e) override {
    QWidget::enterEvent(e);
    if (!test_) return;
    QPointer<RemoteBlock> guard(this);
    // A first enter makes visit_ 1 and the leave makes it 2, so a late answer for visit 1 no
    // longer matches. After a quick return visit_ is 3, and the old answer is still dropped.
    const uint64_t visit = ++visit_;
    spawn(
        [guard, this, visit]() -> QCoro::Task<> {
          auto task = test_();
          const bool blocked = co_await std::move(task);
          // An answer for a visit the pointer has ended since would block a view it left.
          if (guard && visit_ == visit) block_.set(blocked);
        },
        &ctx_.log(), "buildRemoteBlock");
  }
  void leaveEvent(QEvent* e) override {
    QWidget::leaveEvent(e);
    ++visit_;
    block_.set(false);
  }

 private:
  InstanceContext& ctx_;
  Rx<bool>& block_;
  std::function<QCoro::Task<bool>()> test_;
  InputBlocker* blocker_ = nullptr;
  QWidget* mask_ = nullptr;
  uint64_t visit_ = 0;  // counts enters and leaves
};

}  // namespace

QWidget* buildRemoteBlock(InstanceContext& ctx, Rx<bool>& block, QWidget* child, bool mask,
                          std::function<QCoro::Task<bool>()> shouldBeBlocked) {
  return new RemoteBlock(ctx, block, child, mask, std::move(shouldBeBlocked));
}

namespace {

// The icon with the badge kept at its top right corner.
class UnreadTopRight : public QWidget {
 public:
  // The badge is a child but stays out of the layout, so the icon gets the whole area and the
  // badge floats above it.
  UnreadTopRight(QWidget* icon, QLabel* badge) : badge_(badge) {
    setObjectName("UnreadTopRight");
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    icon->setParent(this);
    l->addWidget(icon);
    badge_->setParent(this);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    // With a view 40 wide and a badge 12 wide, the badge sits at x 28.
    badge_->move(width() - badge_->width(), 0);
    badge_->raise();
  }

 private:
  QLabel* badge_;
};

}  // namespace

QWidget* unreadTopRightBuilder(Rx<int>* count, QWidget* icon) {
  if (!icon) {
    auto* chat = new QLabel;
    chat->setPixmap(materialPixmap(0xE0B7, 24, MyTheme::lightTheme().primary));  // "chat"
    icon = chat;
  }
  return new UnreadTopRight(icon, unreadMessageCountBuilder(count, 12, 8));
}

QWidget* getRadio(QWidget* title, const QString& value, const QString& groupValue,
                  std::function<void(const QString&)> onChanged, bool dense) {
  auto* row = new QWidget;
  row->setObjectName("RadioRow");
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(dense ? 4 : 8, dense ? 0 : 4, dense ? 4 : 8, dense ? 0 : 4);
  title->setParent(row);
  l->addWidget(title, 1);
  auto* radio = new QRadioButton(row);
  radio->setObjectName("Radio");
  radio->setChecked(value == groupValue);
  l->addWidget(radio);
  // setChecked() from code does not emit clicked, so setting the radio's state is not reported as
  // a choice.
  QObject::connect(radio, &QRadioButton::clicked, row, [value, onChanged] {
    if (onChanged) onChanged(value);
  });
  return row;
}

namespace detail {
// This function and the two below hold the parts of futureBuilder that do not depend on the
// value's type, which keeps them out of the header's template.
QWidget* futureHolder() {
  auto* w = new QWidget;
  w->setObjectName("FutureBuilder");
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  return w;
}
void futureFill(QWidget* holder, QWidget* view) {
  // A builder may return null; the holder then stays empty.
  if (!view) return;
  view->setParent(holder);
  holder->layout()->addWidget(view);
  view->show();
}
void futureFailed(InstanceContext& ctx, const std::exception& e) { ctx.log().print(std::string(e.what())); }
}  // namespace detail

std::optional<QColor> disabledTextColor(const QWidget* view, bool enabled) {
  if (enabled) return std::nullopt;
  const ThemeData& t = MyTheme::of(view);
  if (!t.textColor) return std::nullopt;
  // Works on a copy, so the theme's own colour is untouched. setAlphaF replaces the alpha and does
  // not multiply it.
  QColor c = *t.textColor;
  c.setAlphaF(0.6f);
  return c;
}

QPixmap svgColor(const QPixmap& image, std::optional<QColor> color) {
  if (!color) return image;
  QPixmap out(image.size());
  // With the ratio kept, an image of 48 by 48 pixels at ratio 2 is drawn as 24 by 24 units and
  // fills the copy exactly.
  out.setDevicePixelRatio(image.devicePixelRatio());
  // A new pixmap has undefined content, and leftover alpha would show up as colour after the fill
  // below.
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawPixmap(0, 0, image);
  // Must come after the image is drawn: from here the fill keeps the alpha already there, so a
  // half-covered edge pixel gets half the colour's alpha and an empty one stays empty.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), *color);
  return out;
}

}  // namespace korvane
