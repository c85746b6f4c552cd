/* notmuch_compare: the same searches over the same messages in another mail index, for
 * list_bench's first-call comparison. A small C program against libnotmuch's public API only.
 *
 *   notmuch_compare index MAILDIR    creates the index in MAILDIR/.notmuch and indexes every file of
 *                                    MAILDIR/cur; prints "indexed <n>"
 *   notmuch_compare serve MAILDIR    answers commands read from standard input, one a line:
 *     open             closes the index when it is open and opens it again (its caches empty);
 *                      prints "<ms>"
 *     search <query>   the newest 200 matches with their message id, date, sender and subject,
 *                      timed from the query's creation to the last of them read; prints
 *                      "<ms> <rows> <bytes read> <date of the last> <processor ms>"
 *     ids <query>      every matching message id, one a line, then "."
 *     quit
 *
 * Every answer ends with a line feed and is flushed; a failure prints "error <text>" and the
 * program carries on (serve) or exits with 1 (index).
 */
#include <dirent.h>
#include <notmuch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define PAGE 200

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* The processor time the program has used, which a loaded machine does not stretch. */
static double cpu_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int index_maildir(const char* root) {
  notmuch_database_t* db = NULL;
  char* message = NULL;
  if (notmuch_database_create_with_config(root, "", NULL, &db, &message) != NOTMUCH_STATUS_SUCCESS) {
    fprintf(stderr, "notmuch_compare: create: %s\n", message ? message : "failed");
    return 1;
  }
  char dir_path[4096];
  snprintf(dir_path, sizeof dir_path, "%s/cur", root);
  DIR* dir = opendir(dir_path);
  if (dir == NULL) {
    fprintf(stderr, "notmuch_compare: cannot read %s\n", dir_path);
    return 1;
  }
  long indexed = 0;
  struct dirent* entry;
  notmuch_database_begin_atomic(db);
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    char path[4096 + 256 + 2];
    snprintf(path, sizeof path, "%s/%s", dir_path, entry->d_name);
    notmuch_message_t* msg = NULL;
    const notmuch_status_t st = notmuch_database_index_file(db, path, NULL, &msg);
    if (st != NOTMUCH_STATUS_SUCCESS && st != NOTMUCH_STATUS_DUPLICATE_MESSAGE_ID) {
      fprintf(stderr, "notmuch_compare: %s: %s\n", path, notmuch_status_to_string(st));
      return 1;
    }
    if (msg) notmuch_message_destroy(msg);
    /* Commits in batches, as a long indexing run would. */
    if (++indexed % 10000 == 0) {
      notmuch_database_end_atomic(db);
      notmuch_database_begin_atomic(db);
      fprintf(stderr, "notmuch_compare: indexed %ld\n", indexed);
    }
  }
  notmuch_database_end_atomic(db);
  closedir(dir);
  if (notmuch_database_destroy(db) != NOTMUCH_STATUS_SUCCESS) return 1;
  printf("indexed %ld\n", indexed);
  return 0;
}

static notmuch_database_t* db = NULL;

static int open_index(const char* root) {
  if (db) notmuch_database_destroy(db);
  db = NULL;
  char* message = NULL;
  if (notmuch_database_open_with_config(root, NOTMUCH_DATABASE_MODE_READ_ONLY, "", NULL, &db, &message) !=
      NOTMUCH_STATUS_SUCCESS) {
    printf("error open: %s\n", message ? message : "failed");
    free(message);
    return 0;
  }
  return 1;
}

static void search(const char* text, int all_ids) {
  if (db == NULL) {
    printf("error not open\n");
    return;
  }
  const double start = now_ms();
  const double start_cpu = cpu_ms();
  notmuch_query_t* query = notmuch_query_create(db, text);
  if (query == NULL) {
    printf("error query\n");
    return;
  }
  notmuch_query_set_sort(query, all_ids ? NOTMUCH_SORT_UNSORTED : NOTMUCH_SORT_NEWEST_FIRST);
  notmuch_messages_t* messages = NULL;
  if (notmuch_query_search_messages(query, &messages) != NOTMUCH_STATUS_SUCCESS) {
    notmuch_query_destroy(query);
    printf("error search\n");
    return;
  }
  long rows = 0;
  size_t read = 0;
  time_t newest = 0;
  for (; notmuch_messages_valid(messages) && (all_ids || rows < PAGE); notmuch_messages_move_to_next(messages)) {
    notmuch_message_t* msg = notmuch_messages_get(messages);
    const char* id = notmuch_message_get_message_id(msg);
    if (all_ids) {
      printf("%s\n", id);
    } else {
      /* What a row of results shows. */
      newest = notmuch_message_get_date(msg);
      read += strlen(id);
      const char* from = notmuch_message_get_header(msg, "from");
      const char* subject = notmuch_message_get_header(msg, "subject");
      read += (from ? strlen(from) : 0) + (subject ? strlen(subject) : 0);
    }
    notmuch_message_destroy(msg);
    ++rows;
  }
  notmuch_query_destroy(query);
  if (all_ids) {
    printf(".\n");
  } else {
    const double wall = now_ms() - start;
    printf("%.3f %ld %zu %lld %.3f\n", wall, rows, read, (long long)newest, cpu_ms() - start_cpu);
  }
}

static int serve(const char* root) {
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    if (strcmp(line, "quit") == 0) break;
    if (strcmp(line, "open") == 0) {
      const double start = now_ms();
      if (open_index(root)) printf("%.3f\n", now_ms() - start);
    } else if (strncmp(line, "search ", 7) == 0) {
      search(line + 7, 0);
    } else if (strncmp(line, "ids ", 4) == 0) {
      search(line + 4, 1);
    } else {
      printf("error unknown command\n");
    }
    fflush(stdout);
  }
  if (db) notmuch_database_destroy(db);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "index") == 0) return index_maildir(argv[2]);
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  fprintf(stderr, "usage: notmuch_compare index|serve MAILDIR\n");
  return 2;
}
