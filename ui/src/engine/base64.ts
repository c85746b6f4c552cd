// Bytes cross to the shell as standard base64 text.

const CHUNK = 32768;

export function bytesToBase64(bytes: Uint8Array): string {
  // fromCharCode takes its arguments on the stack: large arrays go in chunks.
  let binary = "";
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
