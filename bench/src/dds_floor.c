/* The floors under the robot's day and teleoperation: the least a program must do for the
 * same work, in C on Cyclone's C API, with nothing else (no event loop, no JSON library, no
 * logging, code of its own for Base64 and WebSocket framing).
 *
 *   halvane-bench-dds-floor day DOMAIN SECONDS
 *     Every 0.1 s: the newest odometry and battery samples taken, the newest camera image read
 *     (all best effort, keep last 1, as the bridge's readers), a status_update and a frame_data
 *     (Base64 of the JPEG) written as two masked WebSocket text frames in one write() to a
 *     loopback TCP peer (a child process that drains them and sends a MOVE every second);
 *     each MOVE is answered by two velocities on /cmd_vel (the speed, then a stop) and a
 *     command_response. Prints one JSON line of counts at the end.
 *   halvane-bench-dds-floor day-every DOMAIN SECONDS
 *     The same, but every sample is taken as it arrives, on Cyclone's receive thread (a
 *     listener, as the bridge's readers), and the image copied out of it once; the pass uses
 *     the newest of those. What taking every sample costs beside taking one a pass.
 *   halvane-bench-dds-floor teleop DOMAIN PORT
 *     Connects to 127.0.0.1:PORT; every read() is followed by one write of a Twist whose
 *     linear.x is the number after "speed": in what was read. Ends when the peer closes.
 *
 * DDS on the loopback interface only, with the bridge's built-in settings. */
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): glibc's own switch
#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dds/dds.h>

#include "geometry_msgs/msg/Twist.h"
#include "nav_msgs/msg/Odometry.h"
#include "sensor_msgs/msg/BatteryState.h"
#include "sensor_msgs/msg/CompressedImage.h"

static const char* config =
    "<CycloneDDS xmlns=\"https://cdds.io/config\"><Domain id=\"any\">"
    "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General>"
    "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>60</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers><SPDPInterval>0.8s</SPDPInterval></Discovery>"
    "<SharedMemory><Enable>false</Enable></SharedMemory>"
    "<Internal><MultipleReceiveThreads>false</MultipleReceiveThreads>"
    "<GenerateKeyhash>true</GenerateKeyhash></Internal>"
    "<Sizing><ReceiveBufferSize>256KiB</ReceiveBufferSize></Sizing>"
    "</Domain></CycloneDDS>";

static volatile sig_atomic_t stopping = 0;
static void on_term(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static void die(const char* what) {
  fprintf(stderr, "halvane-bench-dds-floor: %s: %s\n", what, strerror(errno));
  exit(3);
}

static void dds_check(dds_return_t rc, const char* what) {
  if (rc < 0) {
    fprintf(stderr, "halvane-bench-dds-floor: %s: %s\n", what, dds_strretcode(rc));
    exit(3);
  }
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

static dds_entity_t participant_on(uint32_t domain) {
  dds_check(dds_create_domain(domain, config), "domain");
  dds_entity_t p = dds_create_participant(domain, NULL, NULL);
  dds_check(p, "participant");
  return p;
}

static dds_entity_t reader(dds_entity_t p, const dds_topic_descriptor_t* type, const char* name) {
  dds_entity_t topic = dds_create_topic(p, type, name, NULL, NULL);
  dds_check(topic, name);
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
  dds_entity_t r = dds_create_reader(p, topic, qos, NULL);
  dds_delete_qos(qos);
  dds_check(r, name);
  return r;
}

static dds_entity_t velocity_writer(dds_entity_t p) {
  dds_entity_t topic = dds_create_topic(p, &geometry_msgs_msg_dds__Twist__desc, "rt/cmd_vel", NULL, NULL);
  dds_check(topic, "rt/cmd_vel");
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 10);
  dds_entity_t w = dds_create_writer(p, topic, qos, NULL);
  dds_delete_qos(qos);
  dds_check(w, "velocity writer");
  return w;
}

static void publish_velocity(dds_entity_t w, double linear) {
  geometry_msgs_msg_dds__Twist_ twist;
  memset(&twist, 0, sizeof twist);
  twist.linear.x = linear;
  dds_check(dds_write(w, &twist), "velocity write");
}

/* ---- the wire: Base64, masked client frames ------------------------------------------ */

static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static size_t base64(char* out, const uint8_t* in, size_t n) {
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
    o[0] = b64[v >> 18];
    o[1] = b64[(v >> 12) & 63];
    o[2] = b64[(v >> 6) & 63];
    o[3] = b64[v & 63];
    o += 4;
  }
  if (i < n) {
    const uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < n ? (uint32_t)in[i + 1] << 8 : 0);
    o[0] = b64[v >> 18];
    o[1] = b64[(v >> 12) & 63];
    o[2] = i + 1 < n ? b64[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return (size_t)(o - out);
}

enum { header_room = 14 };

/* Puts a masked text frame's header right before `payload` (which has header_room bytes
 * before it) and masks the payload in place; returns where the frame starts. */
static char* frame(char* payload, size_t n, uint32_t key, size_t* frame_bytes) {
  uint8_t head[header_room];
  size_t h = 0;
  head[h++] = 0x81;
  if (n < 126) {
    head[h++] = (uint8_t)(0x80 | n);
  } else if (n < 65536) {
    head[h++] = 0x80 | 126;
    head[h++] = (uint8_t)(n >> 8);
    head[h++] = (uint8_t)n;
  } else {
    head[h++] = 0x80 | 127;
    for (int s = 56; s >= 0; s -= 8) head[h++] = (uint8_t)((uint64_t)n >> s);
  }
  memcpy(head + h, &key, 4);
  h += 4;
  uint64_t key64 = (uint64_t)key << 32 | key;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, payload + i, 8);
    word ^= key64;
    memcpy(payload + i, &word, 8);
  }
  for (; i < n; ++i) payload[i] ^= ((const char*)&key)[i & 3];
  char* start = payload - h;
  memcpy(start, head, h);
  *frame_bytes = h + n;
  return start;
}

/* ---- the day ------------------------------------------------------------------------- */

static const char move_command[] =
    "{\"type\": \"command\", \"data\": {\"command_type\": \"MOVE\", \"command_id\": \"m%ld\", \"speed\": 0.2, "
    "\"duration\": 0}}";

/* The child at the other end: drains what the floor writes, sends a MOVE every second. */
static void gateway_side(int fd, double seconds) {
  char buffer[1 << 16];
  double next_move = now() + 1.0;
  const double end = now() + seconds + 5.0;
  long moves = 0;
  for (;;) {
    const double t = now();
    if (t > end) _exit(0);
    if (t >= next_move) {
      char payload[256];
      const int n = snprintf(payload, sizeof payload, move_command, moves++);
      char message[260] = {(char)0x81, (char)n};
      memcpy(message + 2, payload, (size_t)n);
      write_all(fd, message, (size_t)n + 2);
      next_move += 1.0;
    }
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, (int)((next_move - now()) * 1000) + 1);
    if (ready > 0) {
      const ssize_t r = read(fd, buffer, sizeof buffer);
      if (r <= 0) _exit(0);
    }
  }
}

static int connected_pair(double seconds, pid_t* child) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0) die("listen");
  getsockname(listener, (struct sockaddr*)&a, &length);
  *child = fork();
  if (*child < 0) die("fork");
  if (*child == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) _exit(3);
    gateway_side(fd, seconds);
  }
  int fd = accept(listener, NULL, NULL);
  if (fd < 0) die("accept");
  close(listener);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Latest {
  double x, y, yaw, linear, angular, battery;
  int have_odometry;
};

static void take_odometry(dds_entity_t r, struct Latest* latest) {
  void* samples[1] = {NULL};
  dds_sample_info_t info;
  if (dds_take(r, samples, &info, 1, 1) > 0) {
    if (info.valid_data) {
      const nav_msgs_msg_dds__Odometry_* o = samples[0];
      const geometry_msgs_msg_dds__Quaternion_* q = &o->pose.pose.orientation;
      latest->x = o->pose.pose.position.x;
      latest->y = o->pose.pose.position.y;
      latest->yaw = atan2(2 * (q->w * q->z + q->x * q->y), 1 - 2 * (q->y * q->y + q->z * q->z));
      latest->linear = o->twist.twist.linear.x;
      latest->angular = o->twist.twist.angular.z;
      latest->have_odometry = 1;
    }
    dds_return_loan(r, samples, 1);
  }
}

static void take_battery(dds_entity_t r, struct Latest* latest) {
  void* samples[1] = {NULL};
  dds_sample_info_t info;
  if (dds_take(r, samples, &info, 1, 1) > 0) {
    if (info.valid_data) latest->battery = ((const sensor_msgs_msg_dds__BatteryState_*)samples[0])->percentage * 100.0;
    dds_return_loan(r, samples, 1);
  }
}

/* day-every: what the listeners took, for the pass. */
struct Arrivals {
  pthread_mutex_t lock;
  struct Latest latest;
  uint8_t* image;
  size_t image_bytes, image_capacity;
  int fresh_image;
};

static void on_odometry(dds_entity_t r, void* arg) {
  struct Arrivals* a = arg;
  pthread_mutex_lock(&a->lock);
  take_odometry(r, &a->latest);
  pthread_mutex_unlock(&a->lock);
}

static void on_battery(dds_entity_t r, void* arg) {
  struct Arrivals* a = arg;
  pthread_mutex_lock(&a->lock);
  take_battery(r, &a->latest);
  pthread_mutex_unlock(&a->lock);
}

static void on_camera(dds_entity_t r, void* arg) {
  struct Arrivals* a = arg;
  void* samples[1] = {NULL};
  dds_sample_info_t info;
  while (dds_take(r, samples, &info, 1, 1) > 0) {
    const sensor_msgs_msg_dds__CompressedImage_* image = samples[0];
    if (info.valid_data && image->data._length > 0) {
      pthread_mutex_lock(&a->lock);
      if (image->data._length > a->image_capacity) {
        a->image_capacity = image->data._length * 2;
        a->image = realloc(a->image, a->image_capacity);
        if (a->image == NULL) die("realloc");
      }
      memcpy(a->image, image->data._buffer, image->data._length);
      a->image_bytes = image->data._length;
      a->fresh_image = 1;
      pthread_mutex_unlock(&a->lock);
    }
    dds_return_loan(r, samples, 1);
  }
}

static dds_entity_t reader_taking(dds_entity_t p, const dds_topic_descriptor_t* type, const char* name,
                                  void (*on_data)(dds_entity_t, void*), struct Arrivals* arrivals) {
  dds_listener_t* listener = dds_create_listener(arrivals);
  dds_lset_data_available(listener, on_data);
  dds_entity_t topic = dds_create_topic(p, type, name, NULL, NULL);
  dds_check(topic, name);
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
  dds_entity_t r = dds_create_reader(p, topic, qos, listener);
  dds_delete_qos(qos);
  dds_delete_listener(listener);
  dds_check(r, name);
  return r;
}

static long wall_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Answers the MOVE commands in what was read: two velocities each and a response. */
static long answer_moves(int fd, dds_entity_t velocity, char* in, size_t n) {
  long moves = 0;
  in[n] = '\0';
  for (char* at = in; (at = strstr(at, "\"command_id\": \"")) != NULL;) {
    at += 15;
    char* end = strchr(at, '"');
    if (end == NULL) break;
    publish_velocity(velocity, 0.2);
    publish_velocity(velocity, 0.0);
    char out[header_room + 256];
    const int len = snprintf(out + header_room, 256,
                             "{\"type\": \"command_response\", \"data\": {\"command_id\": \"%.*s\", \"status\": "
                             "\"completed\", \"distance\": 0.0, \"duration\": 0}}",
                             (int)(end - at), at);
    size_t bytes;
    const char* f = frame(out + header_room, (size_t)len, 0x5a17c3e1u, &bytes);
    write_all(fd, f, bytes);
    ++moves;
    at = end;
  }
  return moves;
}

/* Appends the frame_data of an image at out + used (growing the buffer); returns the new used. */
static size_t frame_data(char** out, size_t* capacity, size_t used, const uint8_t* image, size_t bytes, uint32_t pass) {
  const size_t need = used + 2 * header_room + 256 + (bytes + 2) / 3 * 4;
  if (need > *capacity) {
    *capacity = need * 2;
    *out = realloc(*out, *capacity);
    if (*out == NULL) die("realloc");
  }
  char *payload = *out + used + header_room, *o = payload;
  static const char head[] = "{\"type\": \"frame_data\", \"data\": {\"device_id\": \"day-floor\", \"image_base64\": \"";
  memcpy(o, head, sizeof head - 1);
  o += sizeof head - 1;
  o += base64(o, image, bytes);
  o += sprintf(o, "\", \"format\": \"jpeg\", \"timestamp\": %ld}}", wall_ms());
  size_t b;
  const char* f = frame(payload, (size_t)(o - payload), 0x9e3779b9u ^ pass, &b);
  memmove(*out + used, f, b);
  return used + b;
}

static int day(uint32_t domain, double seconds, int every) {
  pid_t child;
  const int fd = connected_pair(seconds, &child); /* before DDS: the child has no threads */
  const dds_entity_t p = participant_on(domain);
  struct Arrivals arrivals;
  memset(&arrivals, 0, sizeof arrivals);
  pthread_mutex_init(&arrivals.lock, NULL);
  const dds_entity_t odometry =
      every ? reader_taking(p, &nav_msgs_msg_dds__Odometry__desc, "rt/odom", on_odometry, &arrivals)
            : reader(p, &nav_msgs_msg_dds__Odometry__desc, "rt/odom");
  const dds_entity_t battery =
      every ? reader_taking(p, &sensor_msgs_msg_dds__BatteryState__desc, "rt/battery_state", on_battery, &arrivals)
            : reader(p, &sensor_msgs_msg_dds__BatteryState__desc, "rt/battery_state");
  const dds_entity_t camera =
      every ? reader_taking(p, &sensor_msgs_msg_dds__CompressedImage__desc, "rt/camera/image_raw/compressed", on_camera,
                            &arrivals)
            : reader(p, &sensor_msgs_msg_dds__CompressedImage__desc, "rt/camera/image_raw/compressed");
  const dds_entity_t velocity = velocity_writer(p);

  size_t capacity = 1 << 20;
  char* out = malloc(capacity);
  char in[4096];
  struct Latest latest = {0};
  long passes = 0, frames = 0, moves = 0, bytes = 0;
  const double start = now(), end = start + seconds;
  double next = start;
  while (now() < end && !stopping) {
    if (every) {
      pthread_mutex_lock(&arrivals.lock);
      latest = arrivals.latest;
    } else {
      take_odometry(odometry, &latest);
      take_battery(battery, &latest);
    }
    size_t used = 0;
    if (latest.have_odometry) {
      char* status = out + header_room;
      const int n =
          snprintf(status, 512,
                   "{\"type\": \"status_update\", \"data\": {\"device_id\": \"day-floor\", \"timestamp\": %ld, "
                   "\"position\": {\"x\": %.3f, \"y\": %.3f}, \"orientation\": {\"yaw\": %.3f}, "
                   "\"linear_velocity\": %.3f, \"angular_velocity\": %.3f, \"battery\": %.2f}}",
                   wall_ms(), latest.x, latest.y, latest.yaw, latest.linear, latest.angular, latest.battery);
      size_t b;
      const char* f = frame(status, (size_t)n, 0x1234abcdu ^ (uint32_t)passes, &b);
      memmove(out, f, b);
      used = b;
    }
    if (every) {
      if (arrivals.fresh_image) {
        used = frame_data(&out, &capacity, used, arrivals.image, arrivals.image_bytes, (uint32_t)passes);
        arrivals.fresh_image = 0;
        ++frames;
      }
      pthread_mutex_unlock(&arrivals.lock);
    } else {
      void* samples[1] = {NULL};
      dds_sample_info_t info;
      if (dds_read(camera, samples, &info, 1, 1) > 0) {
        const sensor_msgs_msg_dds__CompressedImage_* image = samples[0];
        if (info.valid_data && image->data._length > 0) {
          used = frame_data(&out, &capacity, used, image->data._buffer, image->data._length, (uint32_t)passes);
          ++frames;
        }
        dds_return_loan(camera, samples, 1);
      }
    }
    if (used > 0) write_all(fd, out, used);
    bytes += (long)used;
    ++passes;
    /* Until the next pass: commands as they come. */
    next += 0.1;
    for (double t = now(); t < next && !stopping; t = now()) {
      struct pollfd w = {fd, POLLIN, 0};
      if (poll(&w, 1, (int)((next - t) * 1000) + 1) <= 0) continue;
      const ssize_t r = read(fd, in, sizeof in - 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) die("read");
      moves += answer_moves(fd, velocity, in, (size_t)r);
    }
  }
  fprintf(stderr, "{\"passes\": %ld, \"frames\": %ld, \"moves\": %ld, \"bytes\": %ld}\n", passes, frames, moves, bytes);
  fflush(stdout);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  waitpid(child, NULL, 0);
  dds_delete(p); /* the listeners have returned once it has */
  free(out);
  free(arrivals.image);
  pthread_mutex_destroy(&arrivals.lock);
  return 0;
}

/* ---- teleoperation ------------------------------------------------------------------- */

static int teleop(uint32_t domain, int port) {
  const dds_entity_t p = participant_on(domain);
  const dds_entity_t velocity = velocity_writer(p);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char in[4096];
  for (;;) {
    const ssize_t r = read(fd, in, sizeof in - 1);
    if (r <= 0) break;
    in[r] = '\0';
    const char* speed = strstr(in, "\"speed\": ");
    publish_velocity(velocity, speed ? strtod(speed + 9, NULL) : 0.0);
  }
  close(fd);
  dds_delete(p);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  /* SIGTERM ends the day's loop, which then prints its counts. */
  struct sigaction term;
  memset(&term, 0, sizeof term);
  term.sa_handler = on_term;
  sigaction(SIGTERM, &term, NULL);
  alarm(600); /* bounded, whatever happens */
  if (argc == 4 && strcmp(argv[1], "day") == 0) return day((uint32_t)atoi(argv[2]), atof(argv[3]), 0);
  if (argc == 4 && strcmp(argv[1], "day-every") == 0) return day((uint32_t)atoi(argv[2]), atof(argv[3]), 1);
  if (argc == 4 && strcmp(argv[1], "teleop") == 0) return teleop((uint32_t)atoi(argv[2]), atoi(argv[3]));
  fprintf(stderr, "usage: %s day DOMAIN SECONDS | day-every DOMAIN SECONDS | teleop DOMAIN PORT\n", argv[0]);
  return 2;
}
