/* pngpixel FILE X Y: the colour of one pixel of a PNG screenshot as RRGGBB, or "outside" where the
 * picture has no such pixel. The window tests read a few pixels of a screenshot many times a second
 * while they wait; this costs a fraction of what starting ImageMagick for each does. */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb_image.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: pngpixel FILE X Y\n");
    return 2;
  }
  int w = 0, h = 0, n = 0;
  unsigned char* p = stbi_load(argv[1], &w, &h, &n, 3);
  if (!p) {
    fprintf(stderr, "pngpixel: %s: %s\n", argv[1], stbi_failure_reason());
    return 1;
  }
  char* end = NULL;
  long x = strtol(argv[2], &end, 10);
  int bad = *end != '\0';
  long y = strtol(argv[3], &end, 10);
  bad |= *end != '\0';
  if (bad) {
    fprintf(stderr, "pngpixel: not a pixel: %s %s\n", argv[2], argv[3]);
    stbi_image_free(p);
    return 2;
  }
  if (x < 0 || y < 0 || x >= w || y >= h) {
    puts("outside");
  } else {
    const unsigned char* c = p + ((size_t)y * (size_t)w + (size_t)x) * 3;
    printf("%02X%02X%02X\n", c[0], c[1], c[2]);
  }
  stbi_image_free(p);
  return 0;
}
