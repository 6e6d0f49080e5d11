#include "monitors/monitor_schedule.h"

#include <exception>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "core/log.h"
#include "platform/thread_name.h"

namespace tavro {

// One named thread that runs its job each time it is handed one, one run at a time.
class BlockWorker {
 public:
  BlockWorker(std::string name, std::function<void()> job, std::function<void()> on_exit)
      : name_(std::move(name)), job_(std::move(job)), on_exit_(std::move(on_exit)) {}
  ~BlockWorker() { stop(); }

  void start() {
    MutexLock lock(mu_);
    if (thread_.joinable() || !job_) return;
    stopping_ = false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Hands the job over; false when the worker is not running or still busy.
  bool trigger() {
    {
      MutexLock lock(mu_);
      if (!running_ || busy_) return false;
      busy_ = true;
    }
    cv_.notify_all();
    return true;
  }

  void wait_idle() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return !busy_ || stopping_; });
  }

 private:
  void run() {
    platform::set_thread_name(name_);
    MutexLock lock(mu_);
    while (true) {
      cv_.wait(mu_, [this]() REQUIRES(mu_) { return busy_ || stopping_; });
      if (stopping_) break;
      lock.unlock();
      try {
        job_();
      } catch (const std::exception& e) {
        log_line(std::string("DEBUG Error: Monitor failed: ") + e.what());
      }
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
    busy_ = false;
    lock.unlock();
    cv_.notify_all();
    if (on_exit_) on_exit_();
  }

  const std::string name_;
  const std::function<void()> job_;
  const std::function<void()> on_exit_;
  Mutex mu_;
  CondVar cv_;
  bool busy_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // between start and stop; read by trigger
  std::thread thread_;                    // touched only by start and stop
};

MonitorSchedule::MonitorSchedule(Blocks blocks, Clock& clock)
    : clock_(clock),
      system_(std::make_unique<BlockWorker>("monitors", std::move(blocks.system),
                                            std::move(blocks.system_thread_exit))),
      weather_(std::make_unique<BlockWorker>("weather", std::move(blocks.weather), nullptr)) {}

MonitorSchedule::~MonitorSchedule() { stop(); }

void MonitorSchedule::start() {
  system_->start();
  weather_->start();
}

void MonitorSchedule::stop() {
  system_->stop();
  weather_->stop();
}

void MonitorSchedule::on_link_pass() {
  // Both due times are measured from the same moment, taken before the 2 s block.
  const Clock::time_point now = clock_.now();
  if ((!last_system_ || now - *last_system_ > kSystemPeriod) && system_->trigger()) {
    last_system_ = now;
  }
  if ((!last_weather_ || now - *last_weather_ > kWeatherPeriod) && weather_->trigger()) {
    last_weather_ = now;
  }
}

void MonitorSchedule::wait_idle() {
  system_->wait_idle();
  weather_->wait_idle();
}

}  // namespace tavro
