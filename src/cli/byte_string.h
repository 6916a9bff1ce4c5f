// Decoding of byte-string arguments: hex text, or binary digits after -b.
// Every character that is not a digit of the chosen kind is ignored.
#pragma once

// Removes, in place, every character of the NUL-terminated text that is not a
// digit of the chosen kind; hex digits are upper-cased. Returns the digit count.
int clean_text(char* text, bool binary);

// The text in storage (NUL-terminated) becomes its decoded bytes; invalid text
// ends the program with a message showing the cleaned text.
void decode_hex(unsigned char* storage, int& length_out);
void decode_binary(unsigned char* storage, int& length_out);

// Decodes as hex, or as binary digits when binary (-b given before the option).
void decode_argument(unsigned char* storage, int& length_out, bool binary);

unsigned char hval(char c);
