// A program whose first thread ends while a second one runs on, as a helper that is being ended
// looks for a while: the kernel then shows the first thread as a zombie, but the process still
// holds all it held.
//
//   first-thread-ends <ready-file> [<port>]
//
// The second thread listens on 0.0.0.0:<port> when a port is given, then writes "ready\n" to
// <ready-file> and waits to be killed; the first thread ends once the file is written.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Job {
  std::string ready_file;
  int port = 0;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
  bool written = false;
};

void* run_on(void* data) {
  auto* job = static_cast<Job*>(data);
  if (job->port > 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(job->port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
      std::perror("listen");
      std::_Exit(2);
    }
  }
  std::ofstream(job->ready_file) << "ready\n";
  pthread_mutex_lock(&job->mutex);
  job->written = true;
  pthread_cond_signal(&job->ready);
  pthread_mutex_unlock(&job->mutex);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first-thread-ends <ready-file> [<port>]\n");
    return 2;
  }
  static Job job;
  job.ready_file = argv[1];
  if (argc > 2) job.port = std::atoi(argv[2]);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_on, &job) != 0) return 2;
  pthread_mutex_lock(&job.mutex);
  while (!job.written) pthread_cond_wait(&job.ready, &job.mutex);
  pthread_mutex_unlock(&job.mutex);
  pthread_exit(nullptr);
}
