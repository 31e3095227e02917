#include <pthread.h>

#include "entry.hpp"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    return quenda::entry::run(argc, argv);
}
