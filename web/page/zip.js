'use strict';
// A zip archive of files stored as they are (no compression: GIF, PNG and
// WebP are compressed already), in the layout every unzip reads: a local
// header before each file's bytes, then the central directory and its end.
// Names are UTF-8 (flag bit 11). Sizes stay below 4 GiB (no Zip64).

const ZipCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function ZipCrc32(bytes) {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = ZipCrcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function ZipDosTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const year = Math.max(1980, date.getFullYear());
  const day = ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  return { time, day };
}

// entries: [{name: 'folder/Reverse-a.gif', blob: Blob, crc: ZipCrc32 of its
// bytes}], in order. The archive is a Blob (application/zip) made of the
// files' own Blobs, not a copy of them, so it is made at once.
function MakeZip(entries, date = new Date()) {
  const kMax = 0xffffffff;
  const encoder = new TextEncoder();
  const { time, day } = ZipDosTime(date);
  const parts = [];
  const directory = [];
  let offset = 0;
  for (const entry of entries) {
    const name = encoder.encode(entry.name);
    const size = entry.blob.size;
    const crc = entry.crc;
    if (size >= kMax || offset >= kMax) throw new Error('too large for one zip file (4 GB)');
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);          // version needed: 2.0
    local.setUint16(6, 0x0800, true);      // UTF-8 names
    local.setUint16(8, 0, true);           // stored
    local.setUint16(10, time, true);
    local.setUint16(12, day, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, size, true);
    local.setUint32(22, size, true);
    local.setUint16(26, name.length, true);
    local.setUint16(28, 0, true);
    parts.push(local.buffer, name, entry.blob);

    const central = new DataView(new ArrayBuffer(46));
    central.setUint32(0, 0x02014b50, true);
    central.setUint16(4, 20, true);        // made by: 2.0
    central.setUint16(6, 20, true);
    central.setUint16(8, 0x0800, true);
    central.setUint16(10, 0, true);
    central.setUint16(12, time, true);
    central.setUint16(14, day, true);
    central.setUint32(16, crc, true);
    central.setUint32(20, size, true);
    central.setUint32(24, size, true);
    central.setUint16(28, name.length, true);
    // extra, comment, disk, internal and external attributes: 0
    central.setUint32(42, offset, true);
    directory.push(central.buffer, name);
    offset += 30 + name.length + size;
  }
  let directorySize = 0;
  for (const part of directory) directorySize += part.byteLength;
  if (entries.length > 0xffff || offset + directorySize >= kMax) {
    throw new Error('too large for one zip file (4 GB)');
  }
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, directorySize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...directory, end.buffer], { type: 'application/zip' });
}

if (typeof module !== 'undefined') module.exports = { MakeZip, ZipCrc32 };
