#include <pthread.h>

#include "entry.hpp"
#include "tasks/transcribe_media/transcribe_media.hpp"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    quenda::tasks::transcribe_media::install_transcribe_media_task();
    return quenda::entry::run(argc, argv);
}
