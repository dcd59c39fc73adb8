-- The factory's shared production record: one row per upload attempt of quennick-flash and of the
-- wizard, sent from each station's journal. quennick-flash makes this table itself when it is
-- missing and the station's role may create it; otherwise a database administrator runs this file
-- (psql -f quennick-flash-records.sql) and the stations need no more than INSERT and SELECT:
--
--   GRANT INSERT, SELECT ON quennick_flash_records TO station;
--
-- Running it again changes nothing, and brings a table made by an older quennick-flash up to date
-- (until then its rows go without the later columns). A row's id is its key: a row sent twice is
-- kept once. A row the table refuses (a CHECK or NOT NULL of the administrator's) is set aside on
-- the station with the server's reason, shown by quennick-flash --history; the others go on.
CREATE TABLE IF NOT EXISTS quennick_flash_records (
  id uuid PRIMARY KEY,
  recorded_at timestamptz NOT NULL,
  station text NOT NULL,
  program text NOT NULL,
  program_version text NOT NULL,
  port text NOT NULL,
  mac text,
  chip text,
  file_name text NOT NULL,
  file_sha256 text,
  file_md5 text,
  project text,
  firmware_version text,
  bytes bigint NOT NULL,
  wire_bytes bigint,
  result text NOT NULL,
  error text,
  start_verdict text,
  seconds double precision NOT NULL,
  attempt integer NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now()
);
-- Added after the first version.
ALTER TABLE quennick_flash_records ADD COLUMN IF NOT EXISTS plain_after text;
-- What the receiver ran before the upload, as it named itself at its start before the loader.
ALTER TABLE quennick_flash_records ADD COLUMN IF NOT EXISTS before_project text;
ALTER TABLE quennick_flash_records ADD COLUMN IF NOT EXISTS before_version text;
ALTER TABLE quennick_flash_records ADD COLUMN IF NOT EXISTS before_build text;
CREATE INDEX IF NOT EXISTS quennick_flash_records_by_time ON quennick_flash_records (recorded_at);
CREATE INDEX IF NOT EXISTS quennick_flash_records_by_mac ON quennick_flash_records (mac, recorded_at);
