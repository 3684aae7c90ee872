// A 32-bit build without 64-bit file offsets, times and inode numbers
// refuses a file of 2 GiB, one changed after 2038 or one with a large inode
// number (EOVERFLOW), though the 64-bit program converts it: build every
// target with the file layer's types at 64 bits, or not at all.
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "build with -D_TIME_BITS=64");
static_assert(sizeof(decltype(stat::st_mtim.tv_sec)) == 8,
              "build with -D_TIME_BITS=64");
