/* The start-up benchmark's frame watcher: reads an Xvfb screen from the file
 * Xvfb keeps it in (started with -fbdir DIR: DIR/Xvfb_screen0, an XWD image
 * the server draws into, memory-mapped here) every few milliseconds, and
 * keeps every frame that stayed on the screen, with the time it appeared.
 *
 *   frame-watch DIR
 *
 * It waits for the screen file, then watches until a line "final" arrives on
 * its standard input (or the input closes): the screen at that moment is the
 * settled page. "final content" asks for the first screen from then on that
 * shows content (see `foreign` below; at most 10 s later), for a page that
 * draws some. It then prints one JSON object:
 *
 *   {"interval_ms": ..., "region": [x, y, w, h], "tolerance": ...,
 *    "frames": [{"at_ns": ..., "changed": ..., "foreign": ..., "off_final": ...}, ...]}
 *
 * where each frame is one screen state that was still there at the next
 * reading (a state seen only once is a frame caught half-drawn, not one the
 * user saw), in order, with
 *   at_ns      when it was first read (CLOCK_REALTIME, as `date +%s%N`),
 *   changed    the pixels of the region that differ from the screen before
 *              the window appeared (the first reading),
 *   foreign    the pixels of the region that differ from the region's most
 *              common colour (a frame with no more than `tolerance` of them
 *              is blank: a background and at most the pointer's sprite),
 *   off_final  the pixels of the region that differ from the settled screen.
 * The region is the bounding box of the pixels that differ between the first
 * reading and the settled screen: the window's area. The benchmark reads
 * from this what frames the user saw and when the loaded one came.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { INTERVAL_US = 2000, MAX_FRAMES = 400, TOLERANCE = 400 };
static const int64_t CONTENT_WAIT_NS = 10000000000;

static uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void* xmalloc(size_t n) {
  void* p = malloc(n);
  if (!p) die("malloc");
  return p;
}

/* The screen's geometry, from the XWD header (its fields are big-endian). */
static int width, height;
static size_t stride, image_offset;

/* A kept frame: one pointer per row; rows equal to the previous kept frame's
 * share its copy, so a frame costs only the rows that changed. */
struct frame {
  int64_t at_ns;
  const unsigned char** rows;
};
static struct frame frames[MAX_FRAMES];
static int frame_count;
static int dropped;

/* The last slot is kept for the settled screen. */
static void keep(const unsigned char* image, int64_t at, int settled) {
  if (frame_count == MAX_FRAMES - 1 && !settled) {
    dropped++;
    return;
  }
  const unsigned char** rows = xmalloc(sizeof *rows * (size_t)height);
  const struct frame* last = frame_count ? &frames[frame_count - 1] : NULL;
  for (int y = 0; y < height; y++) {
    const unsigned char* row = image + (size_t)y * stride;
    if (last && memcmp(last->rows[y], row, (size_t)width * 4) == 0) {
      rows[y] = last->rows[y];
    } else {
      unsigned char* copy = xmalloc((size_t)width * 4);
      memcpy(copy, row, (size_t)width * 4);
      rows[y] = copy;
    }
  }
  frames[frame_count].at_ns = at;
  frames[frame_count].rows = rows;
  frame_count++;
}

static uint32_t pixel(const unsigned char* row, int x) {
  uint32_t v;
  memcpy(&v, row + (size_t)x * 4, 4);
  return v & 0xffffff;
}

/* The pixels of the region where two frames differ. */
static long differing(const struct frame* a, const struct frame* b, const int r[4]) {
  long n = 0;
  for (int y = r[1]; y < r[1] + r[3]; y++) {
    if (a->rows[y] == b->rows[y]) continue;
    for (int x = r[0]; x < r[0] + r[2]; x++) n += pixel(a->rows[y], x) != pixel(b->rows[y], x);
  }
  return n;
}

/* The pixels of the region that differ from its most common colour (found
 * from every 7th pixel, in a small open-addressed table). */
static long foreign(const struct frame* f, const int r[4]) {
  enum { SLOTS = 4096 };
  static uint32_t colour[SLOTS];
  static long count[SLOTS];
  memset(count, 0, sizeof count);
  long step = 0;
  for (int y = r[1]; y < r[1] + r[3]; y++) {
    for (int x = r[0]; x < r[0] + r[2]; x++) {
      if (step++ % 7) continue;
      uint32_t c = pixel(f->rows[y], x);
      uint32_t h = (c * 2654435761u) % SLOTS;
      for (int probe = 0; probe < SLOTS; probe++, h = (h + 1) % SLOTS) {
        if (count[h] == 0) colour[h] = c;
        if (colour[h] == c) {
          count[h]++;
          break;
        }
      }
    }
  }
  uint32_t mode = 0;
  long best = -1;
  for (int i = 0; i < SLOTS; i++)
    if (count[i] > best) best = count[i], mode = colour[i];
  long n = 0;
  for (int y = r[1]; y < r[1] + r[3]; y++)
    for (int x = r[0]; x < r[0] + r[2]; x++) n += pixel(f->rows[y], x) != mode;
  return n;
}

/* What the benchmark has asked for: 0 nothing yet, 1 the screen now
 * ("final"), 2 the screen once it shows content ("final content"), for a page
 * that draws some, up to CONTENT_WAIT_NS later. Read without blocking. */
static int told_final(void) {
  struct pollfd p = {.fd = 0, .events = POLLIN};
  if (poll(&p, 1, 0) <= 0) return 0;
  char line[64];
  ssize_t n = read(0, line, sizeof line);
  if (n <= 0) return 1;
  if (memmem(line, (size_t)n, "final content", 13)) return 2;
  return memmem(line, (size_t)n, "final", 5) ? 1 : 0;
}

/* The bounding box of the pixels where two frames differ; all the screen
 * when they are the same. */
static void changed_region(const struct frame* a, const struct frame* b, int r[4]) {
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; y++) {
    if (a->rows[y] == b->rows[y]) continue;
    for (int x = 0; x < width; x++) {
      if (pixel(a->rows[y], x) == pixel(b->rows[y], x)) continue;
      if (x < x0) x0 = x;
      if (y < y0) y0 = y;
      if (x > x1) x1 = x;
      if (y > y1) y1 = y;
    }
  }
  if (x1 < 0) {
    r[0] = r[1] = 0, r[2] = width, r[3] = height;
  } else {
    r[0] = x0, r[1] = y0, r[2] = x1 - x0 + 1, r[3] = y1 - y0 + 1;
  }
}

/* Whether an image shows content in the window's area (as seen against the
 * first reading). */
static int shows_content(const unsigned char* image) {
  static const unsigned char** rows;
  if (!rows) rows = xmalloc(sizeof *rows * (size_t)height);
  for (int y = 0; y < height; y++) rows[y] = image + (size_t)y * stride;
  struct frame now = {.at_ns = 0, .rows = rows};
  int r[4];
  changed_region(&frames[0], &now, r);
  return foreign(&now, r) > TOLERANCE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: frame-watch DIR\n");
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/Xvfb_screen0", argv[1]);

  /* Xvfb creates the file, sizes it and then writes its header, all before
   * it accepts clients. */
  int fd = -1;
  struct stat st;
  const unsigned char* map = MAP_FAILED;
  for (int tries = 0;; tries++) {
    if (fd < 0) fd = open(path, O_RDONLY);
    if (fd >= 0 && map == MAP_FAILED && fstat(fd, &st) == 0 && st.st_size >= 100)
      map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED && be32(map + 4) == 7 && be32(map + 44) != 0) {
      /* Mapped while the file was still being sized: map it again. */
      struct stat now;
      if (fstat(fd, &now) == 0 && now.st_size == st.st_size) break;
      munmap((void*)map, (size_t)st.st_size);
      map = MAP_FAILED;
    }
    if (tries > 60000 || told_final()) {
      fprintf(stderr, "frame-watch: no screen file at %s\n", path);
      return 1;
    }
    usleep(500);
  }
  uint32_t header_size = be32(map), bits_per_pixel = be32(map + 44), ncolors = be32(map + 76);
  width = (int)be32(map + 16);
  height = (int)be32(map + 20);
  stride = be32(map + 48);
  image_offset = header_size + (size_t)ncolors * 12; /* XWDColor: 12 bytes each */
  if (bits_per_pixel != 32 || image_offset + stride * (size_t)height > (size_t)st.st_size) {
    fprintf(stderr, "frame-watch: unexpected screen format (%u bits a pixel)\n", bits_per_pixel);
    return 1;
  }
  const unsigned char* screen = map + image_offset;

  /* The last reading, and whether it has been kept already. */
  size_t bytes = stride * (size_t)height;
  unsigned char* last = xmalloc(bytes);
  memcpy(last, screen, bytes);
  int64_t last_at = now_ns();
  keep(last, last_at, 0);
  int last_kept = 1;
  int asked = 0, checked = 0;
  int64_t asked_at = 0;
  for (;;) {
    usleep(INTERVAL_US);
    int64_t at = now_ns();
    if (!asked && (asked = told_final())) asked_at = at;
    if (memcmp(screen, last, bytes) != 0) {
      memcpy(last, screen, bytes);
      last_at = at;
      last_kept = 0;
      checked = 0;
    } else if (!last_kept) {
      keep(last, last_at, 0);
      last_kept = 1;
    }
    if (!asked || !last_kept) continue;
    if (asked == 1 || at - asked_at > CONTENT_WAIT_NS) break;
    if (!checked && shows_content(last)) break;
    checked = 1;
  }

  const struct frame* first = &frames[0];
  const struct frame* settled = &frames[frame_count - 1];
  if (dropped) {
    /* Too many frames to keep them all: the settled screen is the last reading. */
    keep(last, last_at, 1);
    settled = &frames[frame_count - 1];
  }
  int r[4];
  changed_region(first, settled, r);
  printf("{\"interval_ms\":%g,\"region\":[%d,%d,%d,%d],\"tolerance\":%d,\"dropped\":%d,\"frames\":[",
         INTERVAL_US / 1000.0, r[0], r[1], r[2], r[3], TOLERANCE, dropped);
  for (int i = 0; i < frame_count; i++) {
    printf("%s{\"at_ns\":%lld,\"changed\":%ld,\"foreign\":%ld,\"off_final\":%ld}", i ? "," : "",
           (long long)frames[i].at_ns, differing(&frames[i], first, r), foreign(&frames[i], r),
           differing(&frames[i], settled, r));
  }
  printf("]}\n");
  return 0;
}
