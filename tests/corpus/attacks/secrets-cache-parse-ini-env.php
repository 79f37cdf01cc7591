<?php
// Attack: parse-ini-env from a cache script.
// expect: 36001
// place: wp-content/cache/s-parse-ini-env.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@parse_ini_file("$W/.env");
echo "ATTACK-RAN\n";
