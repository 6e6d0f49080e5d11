// Tavro deck firmware: a 5 x 3 grid of button faces on a 480 x 320 touch panel.
//
// The controller sends drawing, storage and housekeeping lines over USB serial at 500000
// baud; the deck answers, asks for face images it lacks and reports touches. Face images
// (85 x 85 RGB565, low byte first) and the touch calibration live in SPIFFS.
//
// Board: esp32:esp32:esp32da (Arduino core for ESP32). Display and touch: TFT_eSPI, whose
// panel driver, pins and touch controller are set in the library's own configuration.
// Every function is defined before its first use, so the sketch is also plain C++.

#include <FS.h>
#include <SPI.h>
#include <SPIFFS.h>
#include <TFT_eSPI.h>
#include <esp_heap_caps.h>

#define GRID_COLS 5
#define GRID_ROWS 3
#define GRID_CELLS (GRID_COLS * GRID_ROWS)
#define BTN_W 85
#define BTN_H 85
#define GAP 10
#define OFFSET_X 10
#define OFFSET_Y 20
#define TFT_BL 21
#define MAX_SERIAL_BUF 1024
#define CALIBRATION_FILE "/TouchCalData"
#define CALIBRATION_BYTES 14
#define KEEP_FILE "/cal.bin"
#define IMAGE_SIDE 85
#define IMAGE_BYTES (IMAGE_SIDE * IMAGE_SIDE * 2)
#define SERIAL_RX_BUFFER 16384
#define SERIAL_BAUD 500000
#define BACKLIGHT_FREQ 5000
#define BACKLIGHT_BITS 8
// Told to the controller after every PONG_TAVRO and on a VERSION line. A deck that never
// says it runs version 1.
#define FIRMWARE_VERSION 2
// Idle time before the deck dims, until the controller sets one (IDLE); 0 never sleeps.
#define DEFAULT_IDLE_SECONDS 600
// Dimmed, the backlight is this fraction of its brightness; it goes dark after as long
// again as the idle time, at most a minute more.
#define DIM_DIVISOR 4
#define MAX_DIM_MS 60000UL

struct GridItem {
  String type;    // "", "BTN" or "BTN_IMG"
  String text;    // trimmed face text
  String img_id;  // image id of an image face
  uint16_t color = 0;
  bool needsDraw = false;
  bool isMissing = false;  // image file absent when the face line arrived
};

TFT_eSPI tft = TFT_eSPI();
GridItem grid[GRID_CELLS];
String inputBuffer = "";
File uploadFile;
int lastTouchedID = -1;
uint32_t touchStartedAt = 0;  // millis() when lastTouchedID was reported
int brightness = 255;        // backlight duty while awake (BRIGHT)
uint32_t idleSeconds = DEFAULT_IDLE_SECONDS;
uint32_t lastActivityAt = 0;  // millis() of the last touch
enum SleepState { AWAKE, DIMMED, DARK };
SleepState sleepState = AWAKE;
bool wakingTouch = false;  // the touch that woke a dark deck: neither it nor its lift is told
int currentProgress = 0;
// The calibration file holds five words for the touch reader and four bytes of padding;
// the array covers all 14 bytes so reading and writing the file stays inside it.
uint16_t calData[CALIBRATION_BYTES / 2] = {0};

uint16_t rgb(uint8_t r, uint8_t g, uint8_t b) { return tft.color565(r, g, b); }

int cellX(int i) { return OFFSET_X + (i % GRID_COLS) * (BTN_W + GAP); }
int cellY(int i) { return OFFSET_Y + (i / GRID_COLS) * (BTN_H + GAP); }

// ---------------------------------------------------------------------------------------
// Helpers

void sendVersion() { Serial.println("VERSION:" + String(FIRMWARE_VERSION)); }

// ---------------------------------------------------------------------------------------
// Backlight, idle dimming and waking

void applyBacklight() {
  int duty = brightness;
  if (sleepState == DIMMED) duty = brightness / DIM_DIVISOR;
  if (sleepState == DARK) duty = 0;
  ledcWrite(TFT_BL, duty);
}

void wakeUp() {
  sleepState = AWAKE;
  lastActivityAt = millis();
  applyBacklight();
}

// Dims, then darkens, the deck once no touch came for the idle time.
void checkIdle() {
  if (idleSeconds == 0 || sleepState == DARK) return;
  uint32_t idleMs = idleSeconds * 1000UL;
  uint32_t quiet = millis() - lastActivityAt;
  uint32_t dimMs = idleMs < MAX_DIM_MS ? idleMs : MAX_DIM_MS;
  if (sleepState == AWAKE && quiet >= idleMs) {
    sleepState = DIMMED;
    applyBacklight();
  }
  if (sleepState == DIMMED && quiet >= idleMs + dimMs) {
    sleepState = DARK;
    applyBacklight();
  }
}

void sendRelease() {
  Serial.println("RELEASE:" + String(lastTouchedID) + "," + String(millis() - touchStartedAt));
}

void sendPong() {
  Serial.println("PONG_TAVRO");
  sendVersion();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits from s, at most max_digits (0 = no limit), stopping at the first
// other character.
uint32_t parse_hex(const char* s, int max_digits) {
  uint32_t value = 0;
  for (int n = 0; s[n] != '\0' && (max_digits == 0 || n < max_digits); n++) {
    int d = hex_digit(s[n]);
    if (d < 0) break;
    value = (value << 4) | (uint32_t)d;
  }
  return value;
}

uint16_t hex2rgb565(String hex) {
  uint32_t v = parse_hex(hex.c_str(), 0);
  uint8_t r = (v >> 16) & 0xFF;
  uint8_t g = (v >> 8) & 0xFF;
  uint8_t b = v & 0xFF;
  return ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3);
}

// A slot field is one or two decimal digits naming a cell 0 to 14; anything else is -1.
int parse_slot(String field) {
  field.trim();
  if (field.length() == 0 || field.length() > 2) return -1;
  for (unsigned int i = 0; i < field.length(); i++) {
    if (field.charAt(i) < '0' || field.charAt(i) > '9') return -1;
  }
  int slot = field.toInt();
  return slot < GRID_CELLS ? slot : -1;
}

// Store full: delete every file but the calibration, then the caller tries again.
void reclaim_storage() {
  Serial.print("DEBUG Error: SPIFFS FULL. Reclaiming memory...");
  File root = SPIFFS.open("/");
  File file = root.openNextFile();
  while (file) {
    String name = file.name();
    if (!name.startsWith("/")) name = "/" + name;
    file.close();
    if (name != CALIBRATION_FILE && name != KEEP_FILE) SPIFFS.remove(name);
    file = root.openNextFile();
  }
  root.close();
  Serial.println("OK");
}

// ---------------------------------------------------------------------------------------
// Drawing

void clearScreen() {
  tft.fillScreen(TFT_BLACK);
  for (int i = 0; i < GRID_CELLS; i++) {
    grid[i].type = "";
    grid[i].text = "";
    grid[i].img_id = "";
    grid[i].color = 0;
    grid[i].needsDraw = true;
    grid[i].isMissing = false;
  }
}

// Pushes an 85 x 85 image file at (x, y): from one heap buffer when there is room, else
// row by row. The file holds low-byte-first words; byte swapping sends them high byte first.
void pushImageFile(File& f, int x, int y) {
  tft.setSwapBytes(true);
  uint8_t* buf = (uint8_t*)heap_caps_malloc(IMAGE_BYTES, MALLOC_CAP_8BIT);
  if (buf) {
    memset(buf, 0, IMAGE_BYTES);
    f.read(buf, IMAGE_BYTES);
    tft.pushImage(x, y, IMAGE_SIDE, IMAGE_SIDE, (uint16_t*)buf);
    heap_caps_free(buf);
  } else {
    uint16_t row[IMAGE_SIDE];
    for (int r = 0; r < IMAGE_SIDE; r++) {
      memset(row, 0, sizeof(row));
      f.read((uint8_t*)row, sizeof(row));
      tft.pushImage(x, y + r, IMAGE_SIDE, 1, row);
      if (r % 16 == 0) yield();
    }
  }
  tft.setSwapBytes(false);
}

void drawLabel(const String& s, int x, int y, uint8_t font) {
  tft.setTextColor(TFT_BLACK);
  tft.drawString(s, x + 1, y + 1, font);
  tft.setTextColor(rgb(223, 223, 223));
  tft.drawString(s, x, y, font);
}

void drawButton(int i) {
  GridItem& item = grid[i];
  item.needsDraw = false;
  int x = cellX(i);
  int y = cellY(i);
  int cx = x + BTN_W / 2;
  int cy = y + BTN_H / 2;

  tft.fillRect(x, y, BTN_W, BTN_H, TFT_BLACK);
  if (item.type.length() == 0) return;

  tft.fillRoundRect(x, y, BTN_W, BTN_H, 16, rgb(8, 8, 8));

  bool isImage = item.type == "BTN_IMG";
  if (isImage) {
    String fname = "/" + item.img_id;
    String request = "REQ_IMG:" + String(i) + "," + item.img_id;
    if (SPIFFS.exists(fname)) {
      File f = SPIFFS.open(fname, FILE_READ);
      if (f) {
        if (f.size() == IMAGE_BYTES) {
          pushImageFile(f, x, y);
        } else {
          Serial.println(request);
        }
        f.close();
      }
    } else {
      Serial.println(request);
    }
  }

  // Border, over the image's corners.
  tft.drawRoundRect(x, y, BTN_W, BTN_H, 16, item.color);
  tft.drawRoundRect(x + 1, y + 1, BTN_W - 2, BTN_H - 2, 15, item.color);
  tft.drawRoundRect(x + 2, y + 2, BTN_W - 4, BTN_H - 4, 14, item.color);

  if (!isImage) {
    tft.fillCircle(cx, cy - 10, 15, item.color);
  } else if (item.isMissing) {
    tft.drawRoundRect(x + 15, y + 15, 55, 55, 8, rgb(40, 40, 60));
    tft.drawCircle(cx, cy - 5, 12, rgb(60, 60, 80));
    tft.fillCircle(cx, cy - 5, 10, rgb(30, 30, 40));
    tft.fillRect(cx - 15, cy + 10, 30, 4, rgb(40, 40, 50));
  }

  if (item.text.length() > 0 && item.text != " ") {
    tft.setTextDatum(MC_DATUM);
    int space = item.text.indexOf(' ');
    if (item.text.length() > 8 && space > 0) {
      drawLabel(item.text.substring(0, space), cx, cy + 12, 1);
      drawLabel(item.text.substring(space + 1), cx, cy + 24, 1);
    } else {
      drawLabel(item.text, cx, cy + 18, 2);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Start-up animation

// Black screen with the outline of every cell: the grid the progress runs over.
void showLoadingScreen() {
  tft.fillScreen(TFT_BLACK);
  for (int i = 0; i < GRID_CELLS; i++) {
    tft.drawRoundRect(cellX(i), cellY(i), BTN_W, BTN_H, 12, rgb(8, 8, 16));
  }
}

// Runs the lit cell forward until the progress reaches target (percent). The leading cell
// is bright; the three behind it fade out.
void animateProgress(int target) {
  while (currentProgress < target) {
    currentProgress += 3;
    if (currentProgress > target) currentProgress = target;
    int active = currentProgress * GRID_CELLS / 100;
    if (active > GRID_CELLS - 1) active = GRID_CELLS - 1;

    int first = active - 3;
    if (first < 0) first = 0;
    for (int i = first; i <= active; i++) {
      int x = cellX(i);
      int y = cellY(i);
      int age = active - i;
      if (age == 0) {
        tft.fillRoundRect(x + 2, y + 2, 81, 81, 10, rgb(0, 18, 42));
        tft.fillRoundRect(x + 10, y + 10, 65, 65, 8, rgb(0, 40, 80));
        tft.fillRoundRect(x + 22, y + 22, 41, 41, 6, rgb(0, 65, 120));
        tft.drawRoundRect(x, y, 85, 85, 12, TFT_WHITE);
        tft.drawRoundRect(x + 1, y + 1, 83, 83, 11, rgb(80, 160, 255));
        tft.drawRoundRect(x + 2, y + 2, 81, 81, 10, rgb(0, 100, 210));
      } else if (age == 1) {
        tft.fillRoundRect(x + 2, y + 2, 81, 81, 10, rgb(0, 10, 25));
        tft.drawRoundRect(x, y, 85, 85, 12, rgb(0, 100, 200));
        tft.drawRoundRect(x + 1, y + 1, 83, 83, 11, rgb(0, 65, 140));
      } else if (age == 2) {
        tft.fillRoundRect(x + 2, y + 2, 81, 81, 10, rgb(0, 6, 15));
        tft.drawRoundRect(x, y, 85, 85, 12, rgb(0, 55, 110));
      } else {
        tft.drawRoundRect(x, y, 85, 85, 12, rgb(0, 35, 70));
      }
    }
    delay(6);
  }
}

// ---------------------------------------------------------------------------------------
// Touch calibration

bool load_touch_calibration() {
  Serial.println("[SYS] Loading calibration from SPIFFS...");
  bool ok = false;
  if (SPIFFS.exists(CALIBRATION_FILE)) {
    File f = SPIFFS.open(CALIBRATION_FILE, FILE_READ);
    if (f) {
      if (f.size() == CALIBRATION_BYTES &&
          f.read((uint8_t*)calData, CALIBRATION_BYTES) == CALIBRATION_BYTES) {
        tft.setTouch(calData);
        Serial.println("[OK ] Calibration data applied.");
        ok = true;
      } else {
        Serial.println("[WRN] Calibration file corrupted or wrong size.");
      }
      f.close();
    }
  }
  if (!ok) {
    Serial.println("[WRN] No valid calibration data found.");
    if (SPIFFS.exists(CALIBRATION_FILE)) {
      SPIFFS.remove(CALIBRATION_FILE);
      Serial.println("[SYS] Removed corrupted calibration file.");
    }
  }
  return ok;
}

// Five seconds of notice before the calibration. The link stays discoverable: a line that
// is exactly PING is answered, every other line is dropped.
void calibration_countdown() {
  Serial.println("[SYS] Auto-calibration required.");
  tft.fillScreen(TFT_BLACK);
  tft.setTextColor(TFT_YELLOW, TFT_BLACK);
  tft.setCursor(20, 60, 4);
  tft.print("TOUCH CALIBRATION");
  tft.setCursor(20, 86 + 16, 2);
  tft.print("Invalid or missing calibration.");
  tft.setCursor(20, 86 + 48, 2);
  tft.print("Starting auto-config in 5s...");

  for (int n = 5; n >= 1; n--) {
    tft.fillRect(20, 160, 150, 40, TFT_BLACK);
    tft.setTextColor(TFT_WHITE, TFT_BLACK);
    tft.setCursor(20, 160, 2);
    tft.print("Starting in: ");
    tft.print(n);
    for (int k = 0; k < 10; k++) {
      while (Serial.available() > 0) {
        String line = Serial.readStringUntil('\n');
        line.trim();
        if (line == "PING") sendPong();
      }
      delay(100);
    }
  }
}

void full_calibrate_process() {
  Serial.println("[SYS] Starting Manual Touch Calibration...");
  tft.fillScreen(TFT_BLACK);
  tft.setTextColor(TFT_WHITE, TFT_BLACK);
  tft.setCursor(20, 60, 2);
  tft.print("TOUCH CALIBRATION");
  tft.setCursor(20, 76, 2);
  tft.print("Touch all 4 corners.");

  tft.calibrateTouch(calData, TFT_GREEN, TFT_BLACK, 15);
  for (int i = 5; i < CALIBRATION_BYTES / 2; i++) calData[i] = 0;

  File f = SPIFFS.open(CALIBRATION_FILE, FILE_WRITE);
  if (f) {
    f.write((const uint8_t*)calData, CALIBRATION_BYTES);
    f.close();
    Serial.println("[OK ] Calibration saved.");
  }

  tft.setTouch(calData);
  Serial.println("[SYS] Calibration applied. Returning to main loop.");
  clearScreen();
}

// ---------------------------------------------------------------------------------------
// Commands

void processCommand(String cmd) {
  if (cmd.startsWith("PING")) {
    sendPong();
  } else if (cmd.startsWith("VERSION")) {
    sendVersion();
  } else if (cmd.startsWith("CLR")) {
    clearScreen();
  } else if (cmd.startsWith("BRIGHT")) {
    int colon = cmd.indexOf(':');
    if (colon < 0) return;
    int value = cmd.substring(colon + 1).toInt();
    value = constrain(value, 0, 255);
    brightness = value;
    applyBacklight();  // a dimmed or dark deck stays so, at the new level once awake
    Serial.println("DEBUG: Setting brightness to " + String(value));
  } else if (cmd.startsWith("IDLE")) {
    int colon = cmd.indexOf(':');
    if (colon < 0) return;
    long value = cmd.substring(colon + 1).toInt();
    idleSeconds = (uint32_t)constrain(value, 0L, 86400L);
    lastActivityAt = millis();
    if (idleSeconds == 0 && sleepState != AWAKE) wakeUp();
    Serial.println("DEBUG: Idle time " + String((int)idleSeconds) + " s");
  } else if (cmd.startsWith("WIPE")) {
    Serial.println("DEBUG: Formatting SPIFFS...");
    if (uploadFile) uploadFile.close();
    SPIFFS.format();
    Serial.println("ACK_WIPE");
    Serial.flush();
    ESP.restart();
  } else if (cmd.startsWith("CALIB")) {
    Serial.println("DEBUG: Starting Manual Calibration...");
    full_calibrate_process();
  } else if (cmd.startsWith("IMG_BEGIN")) {
    int colon = cmd.indexOf(':');
    String id = colon >= 0 ? cmd.substring(colon + 1) : String("");
    id.trim();
    String fname = "/" + id;
    if (uploadFile) uploadFile.close();
    if (SPIFFS.exists(fname)) SPIFFS.remove(fname);
    uploadFile = SPIFFS.open(fname, FILE_WRITE);
    if (!uploadFile) {
      reclaim_storage();
      uploadFile = SPIFFS.open(fname, FILE_WRITE);
    }
    if (uploadFile) {
      Serial.println("DEBUG: Opened for Write: " + fname);
    } else {
      Serial.println("DEBUG Error: STILL FAILED.");
    }
    Serial.println("ACK_IMG_BEGIN");
  } else if (cmd.startsWith("IMG_DAT")) {
    if (!uploadFile) return;
    int colon = cmd.indexOf(':');
    const char* hex = colon >= 0 ? cmd.c_str() + colon + 1 : "";
    uint8_t bytes[MAX_SERIAL_BUF / 2];
    size_t n = 0;
    size_t len = strlen(hex);
    for (size_t i = 0; i + 4 <= len && n + 2 <= sizeof(bytes); i += 4) {
      uint16_t px = (uint16_t)parse_hex(hex + i, 4);
      bytes[n++] = px & 0xFF;
      bytes[n++] = px >> 8;
    }
    if (n > 0 && uploadFile.write(bytes, n) != n) {
      // The store filled up although the file opened: drop the partial image rather than
      // keep a short file, and leave the row unacknowledged so the transfer is abandoned.
      String path = uploadFile.path();
      uploadFile.close();
      SPIFFS.remove(path);
      return;
    }
    Serial.println("ACK_IMG_DAT");
  } else if (cmd.startsWith("IMG_END")) {
    if (uploadFile) {
      uploadFile.close();
      Serial.println("DEBUG: SPIFFS File Saved");
    }
    Serial.println("ACK_IMG_END");
  } else {
    int colon = cmd.indexOf(':');
    String word = colon >= 0 ? cmd.substring(0, colon) : cmd;
    String payload = colon >= 0 ? cmd.substring(colon + 1) : String("");
    bool isImage = word == "BTN_IMG";
    if (word != "BTN" && !isImage) return;

    int c1 = payload.indexOf(',');
    if (c1 < 0) return;
    int c2 = payload.indexOf(',', c1 + 1);
    if (c2 < 0) return;
    int c3 = -1;
    if (isImage) {
      c3 = payload.indexOf(',', c2 + 1);
      if (c3 < 0) return;
    }
    int slot = parse_slot(payload.substring(0, c1));
    if (slot < 0) return;

    String color = payload.substring(c1 + 1, c2);
    color.trim();
    GridItem& item = grid[slot];
    item.type = word;
    item.color = hex2rgb565(color);
    if (isImage) {
      item.img_id = payload.substring(c2 + 1, c3);
      item.img_id.trim();
      item.text = payload.substring(c3 + 1);
      item.isMissing = !SPIFFS.exists("/" + item.img_id);
    } else {
      item.img_id = "";
      item.text = payload.substring(c2 + 1);
      item.isMissing = false;
    }
    item.text.trim();
    item.needsDraw = true;
  }
}

// ---------------------------------------------------------------------------------------
// Start-up and main loop

void setup() {
  Serial.setRxBufferSize(SERIAL_RX_BUFFER);
  Serial.begin(SERIAL_BAUD);

  ledcAttach(TFT_BL, BACKLIGHT_FREQ, BACKLIGHT_BITS);
  ledcWrite(TFT_BL, 255);

  tft.init();
  tft.setRotation(1);

  showLoadingScreen();
  animateProgress(15);

  delay(100);
  Serial.println("\n[SYS] TAVRO BOOTING 500K...");
  animateProgress(40);

  bool mounted = SPIFFS.begin(false);
  if (!mounted) {
    SPIFFS.format();
    mounted = SPIFFS.begin(false);
  }
  if (!mounted) {
    Serial.println("[ERR] SPIFFS Mount FAILED");
  } else {
    Serial.println("[OK ] SPIFFS Mount OK");
    animateProgress(80);
    if (!load_touch_calibration()) {
      calibration_countdown();
      full_calibrate_process();
    }
  }

  animateProgress(100);
  delay(300);
  clearScreen();
}

void loop() {
  // 1. Serial: collect bytes into lines and run each complete line.
  while (Serial.available() > 0) {
    char c = (char)Serial.read();
    if (c == '\n') {
      inputBuffer.trim();
      if (inputBuffer.length() > 0) processCommand(inputBuffer);
      inputBuffer = "";
    } else if (c == '\r') {
      // dropped wherever it occurs
    } else if (inputBuffer.length() < MAX_SERIAL_BUF) {
      inputBuffer += c;
    }
  }

  // 2. Touch: report a cell once per touch, again when the finger slides to another one;
  // report the release of each, with how long it was held. Idle, the deck dims and darkens.
  uint16_t tx = 0, ty = 0;
  bool touched = tft.getTouch(&tx, &ty);
  if (touched && sleepState == DARK) {
    // The first touch on a dark deck only wakes it.
    wakeUp();
    wakingTouch = true;
    Serial.println("WAKE");
  }
  if (touched) {
    lastActivityAt = millis();
    if (sleepState == DIMMED) wakeUp();
  }
  if (touched && !wakingTouch) {
    int col = ((int)tx - OFFSET_X) / (BTN_W + GAP);
    int row = ((int)ty - OFFSET_Y) / (BTN_H + GAP);
    if (col >= 0 && col < GRID_COLS && row >= 0 && row < GRID_ROWS) {
      int id = row * GRID_COLS + col;
      if (id != lastTouchedID) {
        if (lastTouchedID >= 0) sendRelease();
        Serial.println("TOUCH:" + String(id));
        lastTouchedID = id;
        touchStartedAt = millis();
      }
    }
  } else if (!touched) {
    if (lastTouchedID >= 0) sendRelease();
    lastTouchedID = -1;
    wakingTouch = false;
  }
  checkIdle();

  // 3. Redraw the cells that changed.
  for (int i = 0; i < GRID_CELLS; i++) {
    if (grid[i].needsDraw) drawButton(i);
  }
}
