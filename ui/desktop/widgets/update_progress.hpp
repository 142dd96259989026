// The update dialog: the core downloads the new version while a bar shows its progress,
// then extracts the downloaded image, and a self-pressing prompt has it install.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"

namespace korvane {

class InstanceContext;
class UpdateProgress;

inline constexpr int kUpdateQueryPeriodMs = 300;
inline constexpr int kCancelWaitRounds = 10;
inline constexpr int kUpdateSubmitSeconds = 5;
inline constexpr const char* kUpdateErrorTag = "custom-nocancel-nook-hasclose-Error-Error";

// The instance's update state: whether an image is being extracted, and the requests for
// a download whose id the core has not reported yet, in the order they were made. A
// request whose view went (Cancel, or the dialog closed otherwise) is cancelled as soon as
// its id arrives, so no download runs on unobserved.
class UpdateState {
 public:
  explicit UpdateState(InstanceContext& ctx) : ctx_(ctx) {}
  ~UpdateState();
  Rx<bool> isExtracting{false};
  // The view whose handler of "extract-update-dmg" is registered; a view that goes
  // removes the handler only while it is still its own.
  const UpdateProgress* extractOwner = nullptr;

  // Asks the core for a download on behalf of `view` and waits for its id.
  void requestDownload(UpdateProgress* view, const QString& url);
  // The view's request (if still waiting) is to be cancelled when its id comes.
  void cancelPending(UpdateProgress* view);
  // Requests still waiting for their id.
  std::size_t waitingCount() const { return waiting_.size(); }

 private:
  struct Waiting {
    QPointer<UpdateProgress> view;
    bool cancel = false;
  };
  void onDownloadNewVersion(const nlohmann::ordered_json& event);
  InstanceContext& ctx_;
  std::deque<Waiting> waiting_;
  bool registered_ = false;
};

// The progress view of one update dialog.
class UpdateProgress : public QWidget {
  Q_OBJECT
 public:
  using DownloadId = SimpleWrapper<QString>;
  using CancelCallback = SimpleWrapper<std::function<void()>>;

  UpdateProgress(InstanceContext& ctx, QString srcUrl, QString downloadUrl, std::shared_ptr<DownloadId> downloadId,
                 std::shared_ptr<CancelCallback> onCanceled, QWidget* parent = nullptr);
  ~UpdateProgress() override;

  void handleDownloadNewVersion(const nlohmann::ordered_json& event);
  void handleExtractUpdateDmg(const nlohmann::ordered_json& event);
  void updateDownloadData();
  void updateMsgBox();
  void onError(const QString& error, bool isExtractDmg = false);
  void cancelQueryTimer();

  std::optional<int64_t> totalSize() const { return totalSize_; }
  int64_t downloadedSize() const { return downloadedSize_; }
  int failedReads() const { return failedReads_; }
  bool isPolling() const { return queryTimer_.isActive(); }
  // The bar's share: none while empty, 1 when full; indeterminate while extracting.
  std::optional<double> barValue() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  InstanceContext& ctx_;
  QString srcUrl_, downloadUrl_;
  std::shared_ptr<DownloadId> downloadId_;
  std::shared_ptr<CancelCallback> onCanceled_;
  std::optional<int64_t> totalSize_;
  int64_t downloadedSize_ = 0;
  int failedReads_ = 0;
  Timer queryTimer_;
  Timer animation_;
  int phase_ = 0;
};

// Opens the update dialog for the new version at `url`.
void handleUpdate(InstanceContext& ctx, const QString& url);

}  // namespace korvane
