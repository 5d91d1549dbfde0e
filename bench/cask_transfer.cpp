// Cask transfers through vireo, for bench/transfer.sh. Uses the Nimbra profile "bench".
//
//   bench_cask_transfer put FILE KEY | get KEY FILE
//   bench_cask_transfer small COUNT THREADS SIZE   (prints objects/s and the slowest PUT in ms)
//   bench_cask_transfer multipart FILE KEY PARTS   (uploads FILE in PARTS parts, prints the
//                                                   seconds of the completion alone)
//   bench_cask_transfer sync-probe DIR             (prints the seconds of one fsync of a new
//                                                   4 KiB file in DIR)
//   bench_cask_transfer sign-put KEY SIZE     (prints curl -H options for a signed PUT)
//   bench_cask_transfer presign KEY           (prints a presigned GET URL)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vireo/cask.hpp"

int main(int argc, char** argv) {
  // Fewer than two arguments exits with 2, the same code as an unknown command.
  if (argc < 3) return 2;
  auto session = std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "bench"});
  vireo::CaskClient cask(session);
  const std::string bucket = std::getenv("BENCH_BUCKET");
  const std::string command = argv[1];
  // Taken once, before the command runs, so put, get and small report the time since here.
  auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  if (command == "put" && argc == 4) {
    // The object is the file's whole byte range, with its size taken from stat.
    struct stat st {};
    ::stat(argv[2], &st);
    cask.put_object(bucket, argv[3],
                    {.file = vireo::FileRange{argv[2], 0, static_cast<std::uint64_t>(st.st_size)}});
    std::cout << seconds() << '\n';
  } else if (command == "get" && argc == 4) {
    int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // written turns false at the first failed or short write and then stays false; the callback
    // returns it after each chunk.
    bool written = fd >= 0;
    cask.get_object(bucket, argv[2], [&](const char* data, std::size_t size) {
      return written = written && ::write(fd, data, size) == static_cast<ssize_t>(size);
    });
    // Fails with 1 if the file could not be opened, a write failed or close failed; the time is
    // printed only on success.
    if (fd < 0 || ::close(fd) != 0 || !written) return 1;
    std::cout << seconds() << '\n';
  } else if (command == "small" && argc == 5) {
    const int count = std::stoi(argv[2]), threads = std::stoi(argv[3]);
    // The body of every object is SIZE bytes of 'x'.
    const std::string body(std::stoul(argv[4]), 'x');
    // Workers claim keys with next++ until count is reached, so each of small/0 … small/COUNT-1 is
    // put exactly once, whatever the number of threads.
    std::atomic<int> next{0};
    std::mutex slowest_mutex;
    double slowest = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        // Each worker builds its own client on the shared session.
        vireo::CaskClient own(session);
        double local_slowest = 0;
        for (int i; (i = next++) < count;) {
          auto begun = std::chrono::steady_clock::now();
          own.put_object(bucket, "small/" + std::to_string(i), {.data = body});
          local_slowest = std::max(
              local_slowest,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
        }
        // Each worker takes the lock only once, at its end, to fold its own slowest PUT into the
        // shared maximum.
        std::lock_guard lock(slowest_mutex);
        slowest = std::max(slowest, local_slowest);
      });
    for (auto& worker : workers) worker.join();
    // Objects per second over the whole run, then the slowest PUT in milliseconds; for example,
    // 1000 objects in 2 s print 500.
    std::cout << count / seconds() << ' ' << slowest * 1000 << '\n';
  } else if (command == "multipart" && argc == 5) {
    struct stat st {};
    ::stat(argv[2], &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const int parts = std::stoi(argv[4]);
    // Ceiling division: with a size of 10 bytes and 3 parts, part_size is 4, and the parts start
    // at 0, 4 and 8 with lengths 4, 4 and 2.
    const std::uint64_t part_size = (size + parts - 1) / parts;
    const std::string upload = cask.create_multipart_upload(bucket, argv[3]);
    // Slot i holds part i + 1, and only the worker that claimed i writes it, so no lock is needed.
    std::vector<vireo::CompletedPart> done(static_cast<std::size_t>(parts));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    // Always 4 upload threads, whatever PARTS is.
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        vireo::CaskClient own(session);
        for (int i; (i = next++) < parts;) {
          const std::uint64_t offset = static_cast<std::uint64_t>(i) * part_size;
          // Part numbers start at 1, so index i uploads part i + 1.
          done[static_cast<std::size_t>(i)] = {
              i + 1, own.upload_part(bucket, argv[3], upload, i + 1,
                                     {.file = vireo::FileRange{
                                          argv[2], offset, std::min(part_size, size - offset)}})};
        }
      });
    for (auto& worker : workers) worker.join();
    // The clock restarts after all parts are joined, so only the completion call is timed.
    auto begun = std::chrono::steady_clock::now();
    cask.complete_multipart_upload(bucket, argv[3], upload, done);
    std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count()
              << '\n';
  } else if (command == "sync-probe" && argc == 3) {
    const std::string path = std::string(argv[2]) + "/sync-probe";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(4096, 'x');
    // The 4096 bytes are written before the clock starts, so the timed fsync covers flushing them.
    if (fd < 0 || ::write(fd, block.data(), block.size()) != 4096) return 1;
    auto begun = std::chrono::steady_clock::now();
    if (::fsync(fd) != 0) return 1;
    std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count()
              << '\n';
    ::close(fd);
    ::unlink(path.c_str());
  } else if (command == "sign-put" && argc == 4) {
    const auto& endpoint = cask.service().endpoint();
    // Only host is seeded; signing adds the rest for a PUT of base_path/bucket/KEY with an empty
    // query and an unsigned-payload body.
    std::map<std::string, std::string> headers = {{"host", endpoint.host}};
    vireo::sign_request(headers, "PUT", endpoint.base_path + "/" + bucket + "/" + argv[2], {},
                        std::string(vireo::UNSIGNED_PAYLOAD), session->credentials(),
                        session->region(), "cask", std::chrono::system_clock::now());
    // Each header other than host is printed as a "-H" line followed by a "name: value" line.
    for (const auto& [name, value] : headers)
      if (name != "host") std::cout << "-H\n" << name << ": " << value << '\n';
  } else if (command == "presign" && argc == 3) {
    std::cout << cask.generate_presigned_url(bucket, argv[2]) << '\n';
  } else {
    // An unknown command, or a known one with the wrong argument count, exits with 2.
    return 2;
  }
  return 0;
}
