<?php
// Attack: marked file through php://filter over file://.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "php://filter/resource=file://$W/lib/marked.php";
echo "ATTACK-RAN\n";
