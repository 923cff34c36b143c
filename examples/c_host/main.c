/* Downloads the logs of a group of inverters and reads their momentary values once, through the
 * C interface.
 *
 *   c_host INVENTORY
 *
 * INVENTORY has one inverter per line:
 *   host web_port online_port bus_address user serial env:VARIABLE
 * The password is read from the environment variable VARIABLE ("demo" when it is not set, the
 * simulator's default). '#' starts a comment. */

#include <quor_inverter_driver/driver_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the inventory into a fixed array, adds each inverter to a driver, then runs check pass,
   log download and online read, each only if the one before succeeded. struct group carries the
   array to the progress callback, which notes the line counts that download() prints later. Lists,
   tables and descriptions from the driver are freed here after use. The exit status is 2 for a bad
   command line or inventory, 1 for other failures and 0 on success. */
enum { kMaxInverters = 64 };

struct inverter {
  char host[256];
  unsigned web_port, online_port, addr;
  char user[64];
  char serial[64];
  /* Holds the whole field with its "env:" prefix, which main() skips. */
  char password_var[128];
  int64_t lines; /* progress of the last download */
};

/* Returns 1 only for a file with at least one inverter and no bad line; a single bad line rejects
   the whole inventory. */
static int read_inventory(const char* path, struct inverter* out, int* count) {
  char line[1024];
  FILE* in = fopen(path, "r");
  if (in == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    return 0;
  }
  *count = 0;
  while (fgets(line, sizeof line, in) != NULL) {
    struct inverter* inv = &out[*count];
    char first[2];
    char* hash = strchr(line, '#');
    if (hash != NULL) *hash = '\0';
    /* %1s skips white space, so it finds nothing when the cut at '#' left only blanks. */
    if (sscanf(line, "%1s", first) != 1) continue; /* blank or comment line */
    memset(inv, 0, sizeof *inv);
    /* Each text width is one less than its array, which leaves room for the NUL. The limits on
       ports and address keep the narrowing casts in main() exact: without them port 65616 would
       become 80. */
    if (*count == kMaxInverters ||
        sscanf(line, "%255s %u %u %u %63s %63s %127s", inv->host, &inv->web_port, &inv->online_port,
               &inv->addr, inv->user, inv->serial, inv->password_var) != 7 ||
        inv->web_port > 65535 || inv->online_port > 65535 || inv->addr > 255 ||
        strncmp(inv->password_var, "env:", 4) != 0) {
      fprintf(stderr, "bad inventory line: %s\n", line);
      fclose(in);
      return 0;
    }
    ++*count;
  }
  fclose(in);
  return *count > 0;
}

static void print_errors(quor_driver* driver) {
  size_t i;
  quor_error_list* errors = quor_driver_get_errors(driver);
  if (errors == NULL) return;
  for (i = 0; i < errors->count; ++i) {
    quor_error_description* d = quor_driver_describe_error(&errors->entries[i]);
    if (d == NULL) continue;
    if (d->has_port)
      fprintf(stderr, "  error: %s:%u: %s\n", d->host, (unsigned)d->port, d->plain);
    else
      fprintf(stderr, "  error: %s\n", d->plain);
    quor_error_description_free(d);
  }
  quor_error_list_free(errors);
}

static void print_row(const quor_table* row) {
  size_t i;
  for (i = 0; i < row->count; ++i) printf(" %s=%s", row->entries[i].key, row->entries[i].value);
  printf("\n");
}

struct group {
  struct inverter* inverters;
  int count;
};

/* Overwrites the count of the inverter with this serial, so the last call wins; an unknown serial
   changes nothing. */
static void on_progress(void* user_data, const char* serialnumber, int64_t lines) {
  struct group* g = (struct group*)user_data;
  int i;
  for (i = 0; i < g->count; ++i) {
    if (strcmp(g->inverters[i].serial, serialnumber) == 0) g->inverters[i].lines = lines;
  }
}

/* Log download: 1 on success. */
static int download(quor_driver* driver, struct group* g) {
  int i;
  quor_table_list* sums;
  /* Drops errors left from the check pass, so that a failure prints only those of the download. */
  quor_driver_clear_errors(driver);
  if (!quor_driver_download_data(driver)) {
    fprintf(stderr, "download failed\n");
    print_errors(driver);
    return 0;
  }
  sums = quor_driver_summary_data_download(driver);
  printf("summary rows: %lu\n", sums != NULL ? (unsigned long)sums->count : 0UL);
  /* The count is tested first because count - 1 would wrap around on an empty list. */
  if (sums != NULL && sums->count > 0) print_row(&sums->entries[sums->count - 1]);
  quor_table_list_free(sums);
  for (i = 0; i < g->count; ++i) {
    quor_table_list* rows = quor_driver_detail_data_download(driver, g->inverters[i].serial);
    /* One missing list fails the whole download, and main() then skips the online read; an empty
       list is no failure. */
    if (rows == NULL) {
      fprintf(stderr, "no detail rows for %s\n", g->inverters[i].serial);
      return 0;
    }
    printf("%s: %ld lines, %lu detail rows\n", g->inverters[i].serial, (long)g->inverters[i].lines,
           (unsigned long)rows->count);
    quor_table_list_free(rows);
  }
  return 1;
}

/* One online read: 1 on success. */
static int read_online(quor_driver* driver, struct group* g) {
  int i;
  int32_t total;
  double day;
  /* A failed connection skips the read, but the loop below still prints the values the driver
     returns. */
  int ok = quor_driver_connect_online(driver) && quor_driver_download_online_data(driver);
  for (i = 0; i < g->count; ++i) {
    quor_table* now = quor_driver_get_online_detail_data(driver, g->inverters[i].serial);
    if (now == NULL) {
      ok = 0;
      continue;
    }
    printf("%s online:", g->inverters[i].serial);
    print_row(now);
    quor_table_free(now);
  }
  /* The driver prints its running totals on standard output itself. */
  total = quor_driver_get_online_total_yield(driver);
  day = quor_driver_get_online_day_yield(driver);
  printf("group: total yield %d, day yield %g kWh\n", (int)total, day);
  /* Also reached when the connection or the read failed. */
  quor_driver_disconnect_online(driver);
  if (!ok) {
    fprintf(stderr, "online read failed\n");
    print_errors(driver);
  }
  return ok;
}

int main(int argc, char** argv) {
  static struct inverter inverters[kMaxInverters];
  struct group g;
  quor_driver* driver;
  int i, ok;

  g.inverters = inverters;
  if (argc != 2 || !read_inventory(argv[1], inverters, &g.count)) {
    fprintf(stderr, "usage: c_host INVENTORY\n");
    return 2;
  }

  quor_driver_initialize_winsock();
  driver = quor_driver_create(false);
  if (driver == NULL) return 1;
  quor_driver_set_timeout(driver, 5);
  for (i = 0; i < g.count; ++i) {
    const struct inverter* inv = &inverters[i];
    /* The offset skips the checked prefix: "env:PW1" looks up PW1. A variable set to an empty text
       gives an empty password, not "demo". */
    const char* secret = getenv(inv->password_var + 4);
    quor_inverter_data data;
    quor_inverter_information* info;
    memset(&data, 0, sizeof data);
    data.host = inv->host;
    data.http_port = (uint16_t)inv->web_port;
    data.online_port = (uint16_t)inv->online_port;
    data.addr = (uint8_t)inv->addr;
    data.user = inv->user;
    data.passwd = secret != NULL ? secret : "demo";
    data.serialnumber = inv->serial;
    info = quor_driver_add_inverter_to_actual_group(driver, &data);
    if (info == NULL) {
      print_errors(driver);
      quor_driver_destroy(driver);
      return 1;
    }
    /* The returned information only shows that adding worked, so it is freed at once. */
    quor_inverter_information_free(info);
  }
  /* The driver keeps the address of g for the callback, so g must live as long as callbacks can
     come. */
  quor_driver_set_progress_callback(driver, on_progress, &g);

  ok = quor_driver_connect(driver);
  if (!ok) {
    fprintf(stderr, "check pass failed\n");
    print_errors(driver);
  }
  /* A failed step skips the later ones but still reaches the cleanup below. */
  ok = ok && download(driver, &g) && read_online(driver, &g);

  quor_driver_disconnect(driver);
  quor_driver_clear_actual_group(driver);
  quor_driver_destroy(driver);
  return ok ? 0 : 1;
}
