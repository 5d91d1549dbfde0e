// Cask transfers through vireo, for bench/transfer.sh. Uses the Nimbra profile "bench".
//
//   bench_cask_transfer put FILE KEY | get KEY FILE | small COUNT THREADS
//   bench_cask_transfer sign-put KEY SIZE     (prints curl -H options for a signed PUT)
//   bench_cask_transfer presign KEY           (prints a presigned GET URL)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "vireo/cask.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto session = std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "bench"});
  vireo::CaskClient cask(session);
  const std::string bucket = std::getenv("BENCH_BUCKET");
  const std::string command = argv[1];
  auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  if (command == "put" && argc == 4) {
    struct stat st {};
    ::stat(argv[2], &st);
    cask.put_object(bucket, argv[3],
                    {.file = vireo::FileRange{argv[2], 0, static_cast<std::uint64_t>(st.st_size)}});
    std::cout << seconds() << '\n';
  } else if (command == "get" && argc == 4) {
    int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    cask.get_object(bucket, argv[2], [&](const char* data, std::size_t size) {
      return ::write(fd, data, size) == static_cast<ssize_t>(size);
    });
    ::close(fd);
    std::cout << seconds() << '\n';
  } else if (command == "small" && argc == 4) {
    const int count = std::stoi(argv[2]), threads = std::stoi(argv[3]);
    const std::string body(64 * 1024, 'x');
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i; (i = next++) < count;)
          cask.put_object(bucket, "small/" + std::to_string(i), {.data = body}, true);
      });
    for (auto& worker : workers) worker.join();
    std::cout << count / seconds() << '\n';
  } else if (command == "sign-put" && argc == 4) {
    const auto& endpoint = cask.service().endpoint();
    std::map<std::string, std::string> headers = {{"host", endpoint.host}};
    vireo::sign_request(headers, "PUT", endpoint.base_path + "/" + bucket + "/" + argv[2], {},
                        std::string(vireo::UNSIGNED_PAYLOAD), session->credentials(),
                        session->region(), "cask", std::chrono::system_clock::now());
    for (const auto& [name, value] : headers)
      if (name != "host") std::cout << "-H\n" << name << ": " << value << '\n';
  } else if (command == "presign" && argc == 3) {
    std::cout << cask.generate_presigned_url(bucket, argv[2]) << '\n';
  } else {
    return 2;
  }
  return 0;
}
