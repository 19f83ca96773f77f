// Loopback peers below HTTP, for what the fakes cannot play: a host that only records what
// reaches it, and one that answers a byte at a time.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

// A listening loopback socket; connections wait in its backlog until taken.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool listening() const { return port_ != 0; }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // Every byte that reached the host and is waiting there, from every connection made to it,
  // without waiting for more. Empty when nobody connected.
  std::string received() {
    std::string bytes;
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) return bytes;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return bytes;
      bytes += "[connection]";
      char buffer[4096];
      for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
      ::close(client);
    }
  }

 protected:
  int fd_ = -1;
  int port_ = 0;
};

// Answers every request with a 200 announcing a large body, then sends that body one byte per
// interval: never idle, never done.
class TricklingPeer : public LoopbackListener {
 public:
  explicit TricklingPeer(std::chrono::milliseconds interval) {
    thread_ = std::thread([this, interval] { serve(interval); });
  }
  ~TricklingPeer() {
    stop_ = true;
    thread_.join();
    for (const int fd : clients_) ::close(fd);
  }

 private:
  void serve(std::chrono::milliseconds interval) {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(interval.count())) == 1) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          // The request is read as far as it came; the answer does not depend on it.
          char buffer[8192];
          (void)::read(client, buffer, sizeof buffer);
          const std::string head =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
              "100000\r\n\r\n[";
          (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
          clients_.push_back(client);
        }
      }
      for (const int client : clients_) (void)::send(client, " ", 1, MSG_NOSIGNAL);
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace e2e
