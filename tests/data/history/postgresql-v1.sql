-- Version 1 of the service history in PostgreSQL: the first schema (no index on the time alone),
-- with an event in it.
CREATE TABLE history_schema (version integer NOT NULL);
INSERT INTO history_schema (version) VALUES (1);
CREATE TABLE history_event (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    key text NOT NULL UNIQUE,
    time_us bigint NOT NULL,
    kind text NOT NULL CHECK (kind IN ('read', 'write', 'verify', 'upload')),
    address text NOT NULL,
    serial integer,
    station text NOT NULL,
    operator_name text NOT NULL,
    record bytea CHECK (record IS NULL OR length(record) = 257),
    record_before bytea CHECK (record_before IS NULL OR length(record_before) = 257),
    acknowledged boolean,
    outcome text NOT NULL,
    file text NOT NULL,
    file_sha256 text NOT NULL,
    records_sent bigint NOT NULL,
    record_count bigint NOT NULL
);
CREATE INDEX history_event_address ON history_event (address, time_us, id, serial);
CREATE INDEX history_event_serial ON history_event (serial, time_us, id);
INSERT INTO history_event (key, time_us, kind, address, serial, station, operator_name, record, record_before, acknowledged, outcome, file, file_sha256, records_sent, record_count)
VALUES ('kept-in-v1', 1765000000000000, 'upload', '00:1A:7D:DA:71:13', NULL, 'bench-1', 'anna', NULL, NULL, true,
        'Upload complete', '/srv/data/wood.hex', 'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc', 312, 312);
