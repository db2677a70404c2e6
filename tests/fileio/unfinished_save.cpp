// A save that stops half-way, for the tests of temporary files. It makes the temporary file of
// a save of the file named on its command line (where every FileIO writer makes its own),
// writes part of the data, prints the temporary file's name and waits for a line on its input:
// "commit" finishes the save (and prints "committed"), the end of the input abandons it. The
// tests kill it while it waits, as a user's save can be killed.

#include <QFile>
#include <cstdio>
#include <cstring>
#include <exception>

#include "zolvix/utils/fileIO_p.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TARGET\n", argv[0]);
    return 2;
  }
  try {
    zolvix::fileio::AtomicWriter aw(QFile::decodeName(argv[1]));
    aw.write("unfinished", 10);
    std::printf("%s\n", QFile::encodeName(aw.temp()).constData());
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) && std::strncmp(line, "commit", 6) == 0) {
      aw.write(" and finished", 13);
      aw.commit();
      std::printf("committed\n");
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
