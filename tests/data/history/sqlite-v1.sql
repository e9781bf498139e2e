-- Version 1 of the service history's SQLite file: the first schema (no index on the time alone),
-- with an event in it.
CREATE TABLE history_event (
    id INTEGER PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    time_us INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('read', 'write', 'verify', 'upload')),
    address TEXT NOT NULL,
    serial INTEGER,
    station TEXT NOT NULL,
    operator_name TEXT NOT NULL,
    record BLOB CHECK (record IS NULL OR length(record) = 257),
    record_before BLOB CHECK (record_before IS NULL OR length(record_before) = 257),
    acknowledged INTEGER,
    outcome TEXT NOT NULL,
    file TEXT NOT NULL,
    file_sha256 TEXT NOT NULL,
    records_sent INTEGER NOT NULL,
    record_count INTEGER NOT NULL
);
CREATE INDEX history_event_address ON history_event (address, time_us, id, serial);
CREATE INDEX history_event_serial ON history_event (serial, time_us, id);
INSERT INTO history_event (key, time_us, kind, address, serial, station, operator_name, record, record_before, acknowledged, outcome, file, file_sha256, records_sent, record_count)
VALUES ('kept-in-v1', 1765000000000000, 'upload', '00:1A:7D:DA:71:13', NULL, 'bench-1', 'anna', NULL, NULL, 1,
        'Upload complete', '/srv/data/wood.hex', 'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc', 312, 312);
PRAGMA user_version = 1;
