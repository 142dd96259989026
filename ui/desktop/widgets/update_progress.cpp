/*
 * Runs the update dialog: it asks the core for a download, polls its progress into a bar, has the
 * finished file extracted and then offers the installation. Requests queue in UpdateState, shared
 * by the whole instance, because the core's answers are matched to views by order alone. The id in
 * the answer starts the view's poll timer and is kept in a holder shared with the Cancel button.
 * The isExtracting flag drives the bar's animation, the title and the Cancel button's visibility.
 * Errors from either stage replace the dialog with one offering a manual download.
 */
#include "desktop/widgets/update_progress.hpp"

#include "desktop/widgets/update_data.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// Serves both as the key of the request sent to the core and as the name of the event that answers
// it.
constexpr const char* kDownloadEvent = "download-new-version";
constexpr const char* kExtractEvent = "extract-update-dmg";
constexpr const char* kDownloaderGone = "error:Downloader not found";

std::string s(const QString& t) { return t.toStdString(); }

}  // namespace

// ---- the instance's state ----

void UpdateState::requestDownload(UpdateProgress* view, const QString& url) {
  // Queued before the request is sent; an answer goes to the oldest entry, so with A and B waiting
  // the next one is taken as A's.
  waiting_.push_back({view, false});
  if (!registered_) {
    registered_ = ctx_.platformFFI().registerEventHandler(
        kDownloadEvent, kDownloadEvent,
        [this](const Json& event) -> QCoro::Task<> {
          onDownloadNewVersion(event);
          co_return;
        },
        true);
  }
  detachAwait(ctx_.bind().mainSetCommon(kDownloadEvent, s(url)), &ctx_.log(), "main_set_common");
}

UpdateState::~UpdateState() {
  if (registered_) ctx_.platformFFI().unregisterEventHandler(kDownloadEvent, kDownloadEvent);
}

void UpdateState::cancelPending(UpdateProgress* view) {
  // Marked, not removed: taking A out of a queue of A and B would hand A's coming id to B.
  for (Waiting& w : waiting_)
    if (w.view == view) w.cancel = true;
}

void UpdateState::onDownloadNewVersion(const Json& event) {
  if (waiting_.empty()) {
    ctx_.log().print("[UpdateProgress] download-new-version without a request: " + event.dump());
  } else {
    Waiting w = waiting_.front();
    // Each answer uses up one entry, even a failed one or one nobody follows, which keeps the rest
    // of the queue in line with the answers to come.
    waiting_.pop_front();
    if (w.view && !w.cancel) {
      w.view->handleDownloadNewVersion(event);
    } else if (event.contains("id") && event["id"].is_string()) {
      // Nobody follows this download any more.
      const std::string id = event["id"].get<std::string>();
      ctx_.log().print("[UpdateProgress] cancel the download " + id + " that was cancelled before it started");
      detachAwait(ctx_.bind().mainSetCommon("cancel-downloader", id), &ctx_.log(), "main_set_common");
    }
  }
  if (waiting_.empty() && registered_) {
    registered_ = false;
    ctx_.platformFFI().unregisterEventHandler(kDownloadEvent, kDownloadEvent);
  }
}

// ---- the progress view ----

UpdateProgress::UpdateProgress(InstanceContext& ctx, QString srcUrl, QString downloadUrl,
                               std::shared_ptr<DownloadId> downloadId, std::shared_ptr<CancelCallback> onCanceled,
                               QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      srcUrl_(std::move(srcUrl)),
      downloadUrl_(std::move(downloadUrl)),
      downloadId_(std::move(downloadId)),
      onCanceled_(std::move(onCanceled)) {
  setObjectName("UpdateProgress");
  setFixedHeight(20);
  setMinimumWidth(300);
  QPointer<UpdateProgress> self = this;
  // The holder is shared with the Cancel button's callback and can outlive the view, hence the
  // weak pointer.
  onCanceled_->value = [self] {
    if (self) self->cancelQueryTimer();
  };
  UpdateState& state = ctx.single<UpdateState>();
  state.requestDownload(this, downloadUrl_);
  state.extractOwner = this;
  ctx.platformFFI().registerEventHandler(
      kExtractEvent, kExtractEvent,
      [self](const Json& event) -> QCoro::Task<> {
        if (self) self->handleExtractUpdateDmg(event);
        co_return;
      },
      true);
  state.isExtracting.listen(this, [this] {
    if (ctx_.single<UpdateState>().isExtracting.value()) {
      if (!animation_.isActive())
        animation_ = Timer(&ctx_.timers(), ctx_.timers().start(50, [this] { ++phase_, update(); }, 50));
    } else {
      animation_.cancel();
    }
    update();
  });
}

UpdateProgress::~UpdateProgress() {
  cancelQueryTimer();
  animation_.cancel();
  // A request still waiting for its id stays known to the instance, which cancels it.
  UpdateState& state = ctx_.single<UpdateState>();
  // Only the latest view, recorded as extractOwner, removes the handler; an older one destroyed
  // late would otherwise take it from its successor.
  if (state.extractOwner == this) {
    state.extractOwner = nullptr;
    ctx_.platformFFI().unregisterEventHandler(kExtractEvent, kExtractEvent);
  }
}

void UpdateProgress::cancelQueryTimer() { queryTimer_.cancel(); }

void UpdateProgress::handleDownloadNewVersion(const Json& event) {
  // An id takes precedence over an error. A non-string id is kept as its JSON text, 7 as "7", and
  // an event with neither member is passed on whole as the error.
  if (event.contains("id")) {
    const Json& id = event["id"];
    downloadId_->value = id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString::fromStdString(id.dump());
    queryTimer_ = Timer(&ctx_.timers(), ctx_.timers().start(kUpdateQueryPeriodMs, [this] { updateDownloadData(); },
                                                            kUpdateQueryPeriodMs));
    return;
  }
  if (event.contains("error")) {
    const Json& e = event["error"];
    onError(QString::fromStdString(e.is_string() ? e.get<std::string>() : e.dump()));
    return;
  }
  onError(QString::fromStdString(event.dump()));
}

void UpdateProgress::updateDownloadData() {
  const std::string text = ctx_.bind().mainGetCommonSync("download-data-" + s(downloadId_->value));
  // Seeded with the last known sizes, because members missing from the text leave their fields
  // untouched.
  DownloadProgress progress{totalSize_, downloadedSize_};
  const DownloadRead read = readDownloadProgress(text, progress);
  totalSize_ = progress.totalSize;
  downloadedSize_ = progress.downloadedSize;
  std::optional<QString> error;
  if (read.error) error = QString::fromStdString(*read.error);
  if (read.failure) {
    ++failedReads_;
    ctx_.log().print("Failed to get download data " + s(downloadUrl_) + ", error " + *read.failure);
    // The first three unreadable answers are only logged and do not stop the polling by
    // themselves; the fourth ends it as an error.
    if (failedReads_ > 3) error = QString::fromStdString(*read.failure);
  }
  if (error) {
    onError(*error);
    return;
  }
  if (totalSize_ && downloadedSize_ >= *totalSize_) {
    // Stopped first, so no further tick can repeat the steps below. A total of 0 also gets here,
    // as 0 >= 0, and is turned into an error instead of an extraction.
    cancelQueryTimer();
    detachAwait(ctx_.bind().mainSetCommon("remove-downloader", s(downloadId_->value)), &ctx_.log(), "main_set_common");
    if (*totalSize_ != 0) {
      update();
      detachAwait(ctx_.bind().mainSetCommon(kExtractEvent, s(downloadUrl_)), &ctx_.log(), "main_set_common");
      ctx_.single<UpdateState>().isExtracting.set(true);
    } else {
      onError("The download file size is 0.");
    }
    return;
  }
  update();
}

void UpdateProgress::handleExtractUpdateDmg(const Json& event) {
  // Cleared on both outcomes, which stops the animation and brings back the title and Cancel
  // button of the download stage. An absent, non-string or empty "err" counts as success.
  ctx_.single<UpdateState>().isExtracting.set(false);
  if (event.contains("err") && event["err"].is_string() && !event["err"].get<std::string>().empty()) {
    onError(QString::fromStdString(event["err"].get<std::string>()), true);
    return;
  }
  updateMsgBox();
}

void UpdateProgress::updateMsgBox() {
  const QString appName = ctx_.options().appName();
  std::shared_ptr<FFI> ffi = ctx_.globalFFI();
  MsgBoxOptions options;
  // The submit callback holds the context and a copy of the URL rather than the view, which may be
  // gone by the time it runs.
  InstanceContext* c = &ctx_;
  const QString url = downloadUrl_;
  options.onSubmit = [c, url] {
    c->log().print("Downloaded, update to new version now");
    detachAwait(c->bind().mainSetCommon("update-me", s(url)), &c->log(), "main_set_common");
  };
  options.submitTimeout = kUpdateSubmitSeconds;
  msgBox(ffi ? ffi->sessionId() : QUuid(), "custom-nocancel", "{" + appName + "} Update", "{" + appName + "}-to-update-tip",
         "", dialogManagerOf(ctx_), std::move(options));
}

void UpdateProgress::onError(const QString& error, bool isExtractDmg) {
  // Without this the next tick could raise the same error again over the new dialog.
  cancelQueryTimer();
  ctx_.log().print(QString(isExtractDmg ? "Extract" : "Download") + " new version error: " + error);
  OverlayDialogManager& m = dialogManagerOf(ctx_);
  m.dismissAll();
  // Copied because dismissing the dialogs can take this view with it, while the buttons below need
  // both later.
  InstanceContext* c = &ctx_;
  const QString srcUrl = srcUrl_;
  auto r = m.show<bool>(
      [c, srcUrl, isExtractDmg](DialogRebuild, DialogClose<bool>, QWidget*) -> QWidget* {
        OverlayDialogManager* dm = &dialogManagerOf(*c);
        CustomAlertDialog::Fields f;
        QWidget* content = msgboxContent(*c, "custom-nocancel-nook-hasclose", "Error", "download-new-version-failed-tip");
        content->setObjectName("UpdateErrorContent");
        for (QLabel* l : content->findChildren<QLabel*>()) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        f.content = content;
        f.maxContentWidth = 500;
        QPushButton* download = dialogButton(*c, "Download", [c, dm, srcUrl] {
          c->single<UrlLauncher>().openWebLink(srcUrl);
          dm->dismissAll();
        });
        download->setObjectName("UpdateDownload");
        f.actions.push_back(download);
        // Retry runs handleUpdate from the start with the same URL; an extraction error leaves
        // only Download and Close.
        if (!isExtractDmg) {
          QPushButton* retry = dialogButton(*c, "Retry", [c, dm, srcUrl] {
            dm->dismissAll();
            handleUpdate(*c, srcUrl);
          });
          retry->setObjectName("UpdateRetry");
          f.actions.push_back(retry);
        }
        QPushButton* close = dialogButton(*c, "Close", [dm] { dm->dismissAll(); });
        close->setObjectName("UpdateClose");
        f.actions.push_back(close);
        f.onCancel = [dm] { dm->dismissAll(); };
        return new CustomAlertDialog(std::move(f));
      },
      {.tag = QString(kUpdateErrorTag)});
  if (r.failed()) ctx_.log().print(r.errorText());
}

std::optional<double> UpdateProgress::barValue() const {
  // No value while the total is unknown. A total of 0 is answered before the division; otherwise
  // 250 of 1000 gives 0.25, and 1200 of 1000 is capped at 1.
  if (!totalSize_) return std::nullopt;
  if (*totalSize_ == 0) return 1.0;
  return std::min(1.0, double(downloadedSize_) / double(*totalSize_));
}

void UpdateProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF all(0, 0, width(), height());
  const double r = height() / 2.0;
  p.setBrush(QColor(0xE0, 0xE0, 0xE0));
  p.drawRoundedRect(all, r, r);
  const QColor blue(0x21, 0x96, 0xF3);
  // Keeps a short fill inside the track's round ends: 1% of a 300 wide bar is a strip 3 wide,
  // while the corners have a radius of 10.
  QPainterPath clip;
  clip.addRoundedRect(all, r, r);
  p.setClipPath(clip);
  p.setBrush(blue);
  if (ctx_.single<UpdateState>().isExtracting.value()) {
    // A moving segment of a third of the width.
    const double w = width() / 3.0;
    // Runs from just left of the bar to its right end and starts over. At width 300, w is 100:
    // phase 0 gives x = 0, phase 37 gives 296, phase 38 wraps to -96; a round takes 50 ticks, 2.5
    // seconds.
    const double x = std::fmod(phase_ * 8.0 + w, width() + w) - w;
    p.drawRoundedRect(QRectF(x, 0, w, height()), r, r);
    return;
  }
  if (std::optional<double> v = barValue(); v && *v > 0) p.drawRoundedRect(QRectF(0, 0, width() * *v, height()), r, r);
}

// ---- the dialog ----

void handleUpdate(InstanceContext& ctx, const QString& url) {
  UpdateState& state = ctx.single<UpdateState>();
  // A flag left from an earlier run would show the extraction title and hide Cancel from the
  // start.
  state.isExtracting.set(false);
  auto downloadId = std::make_shared<UpdateProgress::DownloadId>();
  auto onCanceled = std::make_shared<UpdateProgress::CancelCallback>();
  onCanceled->value = [] {};
  OverlayDialogManager& m = dialogManagerOf(ctx);
  m.dismissAll();
  InstanceContext* c = &ctx;
  auto r = m.show<bool>([c, url, downloadId, onCanceled](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    UpdateState* st = &c->single<UpdateState>();
    auto* view = new UpdateProgress(*c, url, url, downloadId, onCanceled);
    auto* title = new QLabel;
    title->setObjectName("UpdateTitle");
    title->setTextFormat(Qt::PlainText);
    auto applyTitle = [c, st, title] {
      title->setText(st->isExtracting.value()
                         ? c->translator().translate("Preparing for installation ...")
                         : c->translator().translate("Downloading {" + c->options().appName() + "}"));
    };
    applyTitle();
    st->isExtracting.listen(title, applyTitle);
    bindView(title, applyTitle);

    auto cancelling = std::make_shared<bool>(false);
    QPointer<UpdateProgress> v = view;
    auto onCancel = [c, st, v, downloadId, onCanceled, close, cancelling] {
      // Ignores a second click while the first cancellation waits, and one during extraction. The
      // flag is shared because the callback may be copied.
      if (*cancelling || st->isExtracting.value()) return;
      *cancelling = true;
      spawn(
          [c, st, v, downloadId, onCanceled, close]() -> QCoro::Task<> {
            // Polling must stop before the download is cancelled, or the view would read
            // "Downloader not found" as a download error and open the error dialog.
            onCanceled->value();
            const std::string id = s(downloadId->value);
            // Before the core named the download it is cancelled once its id arrives.
            if (id.empty() && v) st->cancelPending(v);
            auto cancelCall = c->bind().mainSetCommon("cancel-downloader", id);
            co_await cancelCall;
            // Waits until the core no longer knows the download, asking at most kCancelWaitRounds
            // times, and closes the dialog either way.
            for (int i = 0; i < kCancelWaitRounds; ++i) {
              co_await sleepFor(c->timers(), kUpdateQueryPeriodMs);
              auto read = c->bind().mainGetCommon("download-data-" + id);
              const std::string answer = co_await read;
              if (answer == kDownloaderGone) break;
            }
            close(std::nullopt);
          },
          &c->log(), "update cancel");
    };
    QPushButton* cancel = dialogButton(*c, "Cancel", onCancel, {.isOutline = true});
    cancel->setObjectName("UpdateCancel");
    auto applyCancel = [cancel, st] { cancel->setVisible(!st->isExtracting.value()); };
    applyCancel();
    st->isExtracting.listen(cancel, applyCancel);

    CustomAlertDialog::Fields f;
    f.title = title;
    f.content = view;
    f.actions = {cancel};
    f.maxContentWidth = 500;
    return new CustomAlertDialog(std::move(f));
  });
  if (r.failed()) ctx.log().print(r.errorText());
}

}  // namespace korvane
