// `Backup::BottleneckUpdater`: the session's bottleneck reporter. The storages receive it and
// ignore it; its operations belong to the session that reports.
#pragma once

namespace Backup {

class BottleneckUpdater {
 public:
  virtual ~BottleneckUpdater() = default;
};

}  // namespace Backup
