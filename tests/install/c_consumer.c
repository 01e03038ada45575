// SPDX-License-Identifier: MIT
/* A C program against an installed netclock, built with cc -Wall -Wextra -Werror: it
   uses the two C headers only, and checks what it gets back from the library. */
#include <netclock/md5.h>
#include <netclock/ntp_time.h>
#include <stdio.h>
#include <string.h>

static int timestamps_round_trip(void) {
  const struct timeval when = {1700000000, 250000};
  ntpTimestamp ntp;
  struct timeval back;
  unix2ntp(&when, &ntp);
  ntp2unix(&ntp, &back);
  if (back.tv_sec != when.tv_sec || back.tv_usec != when.tv_usec) {
    fprintf(stderr, "ntp2unix(unix2ntp(t)) is not t\n");
    return 0;
  }
  /* unix2ntp places the time in the middle of its microsecond. */
  const double seconds = ntpDiffSeconds(&NTP_1970, &ntp);
  if (seconds < 1700000000.2500 || seconds > 1700000000.2501) {
    fprintf(stderr, "ntpDiffSeconds from NTP_1970 gave %.7f\n", seconds);
    return 0;
  }
  return 1;
}

static void digest(const char* text, size_t split, unsigned char out[16]) {
  struct md5_state_s state;
  md5_init(&state);
  md5_append(&state, (const unsigned char*)text, (int32_t)split);
  md5_append(&state, (const unsigned char*)text + split, (int32_t)(strlen(text) - split));
  md5_finish(&state, out);
}

static int digests_agree(void) {
  static const char text[] = "The quick brown fox jumps over the lazy dog";
  unsigned char whole[16];
  unsigned char pieces[16];
  digest(text, 0, whole);
  digest(text, 7, pieces);
  if (memcmp(whole, pieces, sizeof whole) != 0) {
    fprintf(stderr, "the digest depends on how the text was appended\n");
    return 0;
  }
  printf("digest ");
  for (size_t i = 0; i < sizeof whole; ++i) printf("%02x", whole[i]);
  printf("\n");
  return 1;
}

int main(void) {
  return timestamps_round_trip() && digests_agree() ? 0 : 1;
}
